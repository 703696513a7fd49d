#pragma once

#include <memory>

#include "display/board.h"
#include "display/options.h"
#include "display/stream_changes.h"
#include "face.h"
#include "model/timestamp.h"
#include "web/event_stream_client.h"
#include "web/tls_trust.h"

// The display's loop when the board comes from the event stream of the
// server's web side (display --http): its snapshot and events feed the same
// board and faces as a server connection would, and its heartbeats (the
// server's time) let the board count true ages even where this machine's
// clock is off. A stream that ends or falls silent for kSilenceLimit is
// shown as lost, and a new one, with a new snapshot, is tried every
// kReconnectPause (or, under --once, the program ends). No login: the
// stream is open to read. With --station, each order as that station sees
// it (messages_for_station). Single-threaded; the face and trust must outlive
// it.
class HttpFeed {
 public:
  // trust: for an https URL (nullptr for http).
  HttpFeed(const DisplayOptions& options, const ClientSide::TlsTrust* trust, Face& face);

  // Connects, trying every kReconnectPause until the server answers, then
  // runs until stopped; returns 0 then. Throws Exception when the first
  // answer is a refusal (StreamRefused: a wrong URL, say), when the stream
  // cannot be had or is lost under --once, or when the face fails.
  int run();

 private:
  void wait(Display::Clock::time_point now);
  void read_events();
  void apply(const ClientSide::SseItem& item);
  void apply_snapshot(const std::string& data);
  void show(const Message& message);
  Timestamp server_now() const;
  void end_connection(const std::string& reason, bool dead);
  void try_connect();
  void note_failed_attempt(const std::string& reason);

  const DisplayOptions& options;
  const ClientSide::TlsTrust* trust;
  Face& face;
  Display::Board board;
  Display::StreamMirror mirror;
  LinkStatus status;
  std::unique_ptr<ClientSide::EventStreamClient> stream;
  bool stream_readable = false;
  // The server's clock less this machine's, from its latest heartbeat.
  Timestamp clock_offset = 0;
  Display::Clock::time_point next_attempt;
  bool ever_connected = false;
};
