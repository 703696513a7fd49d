#pragma once

#include "client/client_session.h"
#include "display/board.h"
#include "display/options.h"
#include "face.h"
#include "io/unique_fd.h"

// How long the server may stay silent before the connection counts as dead
// (it writes at least once a second), and the pause between reconnects.
constexpr auto kSilenceLimit = std::chrono::seconds(5);
constexpr auto kReconnectPause = std::chrono::seconds(2);

// A socket connected to the server whose reads time out after
// kSilenceLimit, so that a frame that starts but never ends, or a login that
// is never answered, cannot hang the display. Throws IOException.
UniqueFd connect_display(const DisplayOptions& options);

// connect_display, then LOGIN in DISPLAY mode. Throws IOException (no
// connection, or no answer) or ProtocolError (refused, with the server's
// text).
UniqueFd open_display_session(const DisplayOptions& options,
                              const ClientSide::Credentials& credentials);

// SIGINT, SIGTERM and SIGHUP no longer end the process but make
// stop_requested() true; a wait in progress is cut short.
void install_stop_handlers();
bool stop_requested();

// Records in status that the connection ended for reason (dead: it fell
// silent) and shows it on the face. Under --once, throws Exception(reason)
// once the face has shown it; otherwise writes "Error: reason" to standard
// error and returns when the next attempt is due. Shared by both feeds so
// that a lost server and a lost NATS watch look alike.
Display::Clock::time_point report_lost(LinkStatus& status, Face& face,
                                       const DisplayOptions& options, const std::string& reason,
                                       bool dead);

// Milliseconds to wait in poll from now: until the next whole second of the
// wall clock (the header shows it), or until deadline if that comes first.
int poll_timeout(Display::Clock::time_point now, Display::Clock::time_point deadline);

// Says on standard error, once per connection, that the feed named an
// order or item the board does not have (change.first_report).
void report_unknown(const Display::Change& change);

// The display's connection loop: reads the feed into its board and shows it
// through the face, keeps the connection alive or reconnects, until the
// user stops it. Single-threaded; the face must outlive the feed.
class Feed {
 public:
  Feed(const DisplayOptions& options, const ClientSide::Credentials& credentials, Face& face);

  // Runs on the logged-in socket until stopped; returns 0 then. Throws
  // Exception when the connection is lost under --once (after the face has
  // shown it), or when the face fails. A reconnect that the server refuses
  // is tried again every kReconnectPause, as the accounts may come back.
  int run(UniqueFd session);
  // The same, but connects first: tries every kReconnectPause until the
  // server answers. Throws ProtocolError when that first login is refused.
  int run();

 private:
  void start(UniqueFd session, Display::Clock::time_point now);
  int wait_timeout(Display::Clock::time_point now) const;
  void wait(Display::Clock::time_point now);
  void read_messages();
  void end_connection(const std::string& reason, bool dead);
  void try_reconnect(Display::Clock::time_point now);
  void note_failed_attempt(const std::string& reason, Display::Clock::time_point now);
  int loop();

  const DisplayOptions& options;
  const ClientSide::Credentials& credentials;
  Face& face;
  Display::Board board;
  LinkStatus status;
  UniqueFd socket;
  bool socket_readable = false;
  Display::Clock::time_point next_attempt;
  bool ever_connected = false;
};
