/*
 * Keeps a display fed from the server on a single thread. Each pass of the loop waits in poll for
 * the socket, the face's input or a deadline, then reads frames into the board, hands each change
 * to the face and lets it refresh. An error or five seconds of silence closes the socket; unless
 * the once option ends the run there, later passes try a new login when next_attempt has come.
 * Whether the socket is valid decides which of the two a pass does. A successful login begins a
 * new snapshot on the board before the face hears of it.
 */
#include "feed.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "exceptions.h"

using Display::Clock;

namespace {

volatile sig_atomic_t stop_signal = 0;

// Only sets a flag, as little else is allowed in a signal handler; the loop looks at it between
// steps.
void note_stop(int) {
  stop_signal = 1;
}

// More than this many frames in a row are read in several passes, so that a
// flood cannot keep the screen from being redrawn.
constexpr int kBurst = 200;

bool readable_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

int milliseconds(Clock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

UniqueFd connect_display(const DisplayOptions& options) {
  UniqueFd fd(ClientSide::connect_to_server(options.host, options.port));
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSilenceLimit).count();
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    throw IOException("could not set the receive time-out");
  }
  return fd;
}

UniqueFd open_display_session(const DisplayOptions& options,
                              const ClientSide::Credentials& credentials) {
  UniqueFd fd = connect_display(options);
  ClientSide::log_in(fd.get(), ClientMode::DISPLAY, credentials);
  return fd;
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a poll in progress returns at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

Display::Clock::time_point report_lost(LinkStatus& status, Face& face,
                                       const DisplayOptions& options, const std::string& reason,
                                       bool dead) {
  status.connected = false;
  status.dead = dead;
  status.reason = reason;
  status.lost_at = Display::Clock::now();
  // Back to zero, so that note_failed_attempt shows the first failure after this loss whatever its
  // reason.
  status.failed_attempts = 0;
  if (options.once) {
    face.lost(status, false);
    throw Exception(reason);
  }
  std::cerr << "Error: " << reason << "\n";
  face.lost(status, true);
  return status.lost_at + kReconnectPause;
}

bool stop_requested() {
  return stop_signal != 0;
}

// Keeps references, so options and credentials must outlive the feed too.
Feed::Feed(const DisplayOptions& options_, const ClientSide::Credentials& credentials_, Face& face_)
    : options(options_), credentials(credentials_), face(face_) {
  status.server = options.host + ":" + options.port;
}

int Feed::run(UniqueFd session) {
  start(std::move(session), Clock::now());
  return loop();
}

int Feed::run() {
  status.waiting = true;
  next_attempt = Clock::now();
  return loop();
}

int Feed::loop() {
  while (!stop_requested()) {
    wait(Clock::now());
    // A signal may have cut the wait short, so the flag is looked at again before any network
    // work.
    if (!face.handle_input() || stop_requested()) break;
    if (socket.valid()) {
      if (socket_readable) read_messages();
      // Checked after reading, so that frames already waiting count as signs of life. The socket
      // is tested again because the read may have ended the connection, and the loss would be
      // reported twice.
      if (socket.valid() && Clock::now() - status.last_message >= kSilenceLimit) {
        end_connection("no message from server for 5 seconds", true);
      }
    } else if (Clock::now() >= next_attempt) {
      try_reconnect(Clock::now());
    }
    face.refresh(status, board);
  }
  return 0;
}

void Feed::start(UniqueFd session, Clock::time_point now) {
  socket = std::move(session);
  ever_connected = true;
  status.connected = true;
  status.waiting = false;
  status.dead = false;
  status.last_message = now;
  board.begin_snapshot(now);
  face.connected(status);
}

int poll_timeout(Clock::time_point now, Clock::time_point deadline) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int timeout =
      1000 - static_cast<int>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000);
  // The conversion drops fractions, so 1 is added lest poll wake just before the deadline and
  // spin. At 300 ms into a second with the deadline 250.7 ms away, the smaller of 700 and 251 is
  // taken.
  timeout = std::min(timeout, milliseconds(deadline - now) + 1);
  // A deadline already past can give a negative number, which poll would take as no limit.
  return std::max(timeout, 0);
}

void report_unknown(const Display::Change& change) {
  if (!change.first_report) return;
  if (change.kind == Display::ChangeKind::UNKNOWN_ORDER) {
    std::cerr << "update for unknown order " << change.order_id << " ignored\n";
  } else {
    std::cerr << "update for unknown item " << change.order_id << "/" << change.item_id
              << " ignored\n";
  }
}

// The next deadline of the connection: its silence limit, or the next
// attempt.
int Feed::wait_timeout(Clock::time_point now) const {
  return poll_timeout(now, socket.valid() ? status.last_message + kSilenceLimit : next_attempt);
}

void Feed::wait(Clock::time_point now) {
  std::vector<pollfd> fds;
  if (socket.valid()) fds.push_back(pollfd{socket.get(), POLLIN, 0});
  for (int fd : face.input_fds()) fds.push_back(pollfd{fd, POLLIN, 0});
  socket_readable = false;
  int ready = poll(fds.data(), fds.size(), wait_timeout(now));
  // The socket, when there is one, was pushed first and is entry 0. Any event counts, hangups
  // included, so that the read finds the end.
  if (ready > 0 && socket.valid()) socket_readable = fds[0].revents != 0;
}

void Feed::read_messages() {
  for (int n = 0; n < kBurst; ++n) {
    Display::Change change;
    try {
      Message msg;
      ClientSide::receive_message(socket.get(), msg);
      status.last_message = Clock::now();
      // The server's last word before it closes, such as "server stopping".
      if (msg.get_type() == MessageType::ERROR) throw ProtocolError(msg.get_text());
      change = board.apply(msg, status.last_message);
    } catch (const Exception& e) {
      end_connection(e.what(), false);
      return;
    }
    // Outside the try block, so a face that throws ends run and is not taken for a lost
    // connection.
    report_unknown(change);
    face.changed(change, board);
    if (!readable_now(socket.get())) return;
  }
}

void Feed::end_connection(const std::string& reason, bool dead) {
  socket.reset();
  next_attempt = report_lost(status, face, options, reason, dead);
}

void Feed::try_reconnect(Clock::time_point now) {
  UniqueFd session;
  try {
    session = open_display_session(options, credentials);
  } catch (const ProtocolError& e) {
    // A first refusal is most likely a mistyped password; later ones come
    // from a server whose accounts changed, and they may change back.
    if (!ever_connected) throw;
    status.waiting = true;
    note_failed_attempt(e.what(), now);
    return;
  } catch (const ClientSide::ConnectError& e) {
    note_failed_attempt(e.with_diagnostic(), now);
    return;
  } catch (const Exception& e) {
    note_failed_attempt(e.what(), now);
    return;
  }
  // Takes a fresh time, as the login may have lasted seconds that must not count as silence.
  start(std::move(session), Clock::now());
}

void Feed::note_failed_attempt(const std::string& reason, Clock::time_point now) {
  ++status.failed_attempts;
  // Compared before the old reason is overwritten. Of failures A, A, B after a loss, the first is
  // shown for its count and the third for its new reason.
  const bool changed = reason != status.reason || status.failed_attempts == 1;
  status.reason = reason;
  next_attempt = now + kReconnectPause;
  if (changed) face.attempt_failed(status);
}
