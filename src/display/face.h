#pragma once

#include <memory>
#include <string>
#include <vector>

#include "display/board.h"
#include "display/options.h"

// What the faces show about the connection to the server.
struct LinkStatus {
  std::string server;   // "host:port", or the URL of the feed
  std::string station;  // --station: the one station shown, else ""
  bool connected = false;
  bool dead = false;                        // the last connection ended by silence
  std::string reason;                       // why the last connection ended
  Display::Clock::time_point last_message;  // the last frame of any connection
  Display::Clock::time_point lost_at;
  int failed_attempts = 0;  // reconnects that failed since lost_at
  // Not logged in yet, or the server refused the login after a reconnect:
  // the display keeps trying every 2 s.
  bool waiting = false;
};

// One way of showing the feed. The connection loop (Feed) calls these from
// its one thread; a face never touches the socket.
class Face {
 public:
  virtual ~Face() = default;

  // Descriptors the loop waits on besides the socket; when any of them (or
  // anything else) wakes it, handle_input is called.
  virtual std::vector<int> input_fds() const { return {}; }
  // Reads what is there without blocking; false when the user asked to stop.
  virtual bool handle_input() { return true; }

  // A login succeeded; the snapshot follows as changes.
  virtual void connected(const LinkStatus& status) = 0;
  // A message has been applied to board.
  virtual void changed(const Display::Change& change, const Display::Board& board) = 0;
  // The connection ended (status.reason says why); reconnecting tells
  // whether another attempt follows.
  virtual void lost(const LinkStatus& status, bool reconnecting) = 0;
  // An attempt to connect and log in failed for a reason (status.reason)
  // other than that of the attempt before; status.waiting tells whether it
  // is the wait for a first or a refused login.
  virtual void attempt_failed(const LinkStatus&) {}
  // Called after every pass of the loop, at least once a second.
  virtual void refresh(const LinkStatus& status, const Display::Board& board) = 0;
};

// One line per event on standard output, each flushed at once. Throws
// Exception when standard output can no longer be written.
std::unique_ptr<Face> make_log_face(bool json);

// The full-screen board on the terminal of standard output, or nullptr when
// that terminal cannot be driven (nothing has been written to it then).
// While the board lives, standard error, if it is a terminal, is captured
// and its latest line shown in the header; the terminal and standard error
// are restored when the face is destroyed.
std::unique_ptr<Face> open_board_face(const DisplayOptions& options);
