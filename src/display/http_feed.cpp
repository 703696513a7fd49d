#include "http_feed.h"

#include <poll.h>

#include <iostream>

#include "exceptions.h"
#include "feed.h"
#include "json/order_json.h"

using Display::Clock;

namespace {

// Items taken in one pass before the screen is drawn again, so that a
// flood cannot keep it from being redrawn.
constexpr int kBurst = 200;

}  // namespace

HttpFeed::HttpFeed(const DisplayOptions& options_, const ClientSide::TlsTrust* trust_, Face& face_)
    : options(options_),
      trust(trust_),
      face(face_),
      board(!options_.station.empty()),
      mirror(options_.station) {
  status.server = options.http->text();
  status.station = options.station;
  status.waiting = true;
}

int HttpFeed::run() {
  next_attempt = Clock::now();
  while (!stop_requested()) {
    wait(Clock::now());
    if (!face.handle_input() || stop_requested()) break;
    if (stream) {
      if (stream_readable) read_events();
      if (stream && Clock::now() - status.last_message >= kSilenceLimit) {
        end_connection("no message from server for 5 seconds", true);
      }
    } else if (Clock::now() >= next_attempt) {
      try_connect();
    }
    face.refresh(status, board);
  }
  return 0;
}

void HttpFeed::wait(Clock::time_point now) {
  std::vector<pollfd> fds;
  if (stream) fds.push_back(pollfd{stream->fd(), POLLIN, 0});
  for (int fd : face.input_fds()) fds.push_back(pollfd{fd, POLLIN, 0});
  const bool buffered = stream && stream->buffered();
  const int timeout =
      buffered ? 0 : poll_timeout(now, stream ? status.last_message + kSilenceLimit : next_attempt);
  const int ready = poll(fds.data(), fds.size(), timeout);
  stream_readable = buffered || (ready > 0 && stream && fds[0].revents != 0);
}

void HttpFeed::read_events() {
  std::vector<ClientSide::SseItem> items;
  try {
    for (int n = 0; n < kBurst && stream; ++n) {
      items.clear();
      // Any byte counts as a sign of life: a large snapshot may take a
      // while to arrive whole.
      if (!stream->read(items)) break;
      status.last_message = Clock::now();
      for (const auto& item : items) apply(item);
      if (!stream->buffered()) {
        pollfd entry{stream->fd(), POLLIN, 0};
        if (poll(&entry, 1, 0) <= 0) break;
      }
    }
  } catch (const Exception& e) {
    // What came before the failure has been shown.
    end_connection(e.what(), false);
  }
}

void HttpFeed::apply(const ClientSide::SseItem& item) {
  if (item.kind == ClientSide::SseItem::Kind::COMMENT) {
    // A heartbeat: the server's time now.
    Timestamp at = kNotReached;
    if (from_rfc3339(item.data, at)) clock_offset = at - now_timestamp();
    return;
  }
  if (item.name == "snapshot") {
    apply_snapshot(item.data);
    return;
  }
  for (const auto& message : mirror.event(item.name, item.data, board)) show(message);
}

void HttpFeed::apply_snapshot(const std::string& data) {
  std::vector<Message> orders = mirror.snapshot(data);
  board.begin_snapshot(Clock::now());
  for (const auto& message : orders) show(message);
  // Ends the board's snapshot as a server's first heartbeat would.
  show(Message(MessageType::DISP_HEARTBEAT));
}

void HttpFeed::show(const Message& message) {
  const Display::Change change = board.apply(message, Clock::now(), server_now());
  report_unknown(change);
  face.changed(change, board);
}

Timestamp HttpFeed::server_now() const {
  return now_timestamp() + clock_offset;
}

void HttpFeed::end_connection(const std::string& reason, bool dead) {
  stream.reset();
  next_attempt = report_lost(status, face, options, reason, dead);
}

void HttpFeed::try_connect() {
  std::unique_ptr<ClientSide::EventStreamClient> opened;
  try {
    opened = std::make_unique<ClientSide::EventStreamClient>(
        *options.http, trust,
        std::chrono::duration_cast<std::chrono::milliseconds>(kSilenceLimit));
  } catch (const ClientSide::StreamRefused& e) {
    // A first refusal is most likely a wrong URL; later ones come from a
    // server whose setup changed, and it may change back.
    if (!ever_connected || options.once) throw;
    status.waiting = true;
    note_failed_attempt(e.what());
    return;
  } catch (const ClientSide::ConnectError& e) {
    if (options.once) throw Exception(e.with_diagnostic());
    note_failed_attempt(e.with_diagnostic());
    return;
  } catch (const Exception& e) {
    if (options.once) throw;
    note_failed_attempt(e.what());
    return;
  }
  stream = std::move(opened);
  ever_connected = true;
  status.connected = true;
  status.waiting = false;
  status.dead = false;
  status.last_message = Clock::now();
  clock_offset = 0;
  face.connected(status);
}

void HttpFeed::note_failed_attempt(const std::string& reason) {
  ++status.failed_attempts;
  const bool changed = reason != status.reason || status.failed_attempts == 1;
  status.reason = reason;
  next_attempt = Clock::now() + kReconnectPause;
  if (changed) face.attempt_failed(status);
}
