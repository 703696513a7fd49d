#include "nats_feed.h"

#include <poll.h>

#include <iostream>

#include "display/bucket_changes.h"
#include "exceptions.h"
#include "feed.h"
#include "util/escape.h"
#include "json/order_json.h"

using Display::Clock;

namespace {

// The longest wait for the watch in one pass: keys and signals are looked
// at between passes.
constexpr int kWaitMillis = 100;
// Entries applied in one pass before the screen is drawn again.
constexpr int kBurst = 200;

}  // namespace

NatsFeed::NatsFeed(const DisplayOptions& options_, Face& face_)
    : options(options_),
      settings(Nats::connection_settings_from_environment(options_.nats_url)),
      bucket(options_.prefix + "_orders"),
      face(face_),
      board(!options_.station.empty()) {
  status.server = Nats::redacted_url(options.nats_url) + " " + bucket;
  status.station = options.station;
}

int NatsFeed::run() {
  start();
  while (!stop_requested()) {
    if (watch) {
      pump();
    } else {
      poll(nullptr, 0, kWaitMillis);
      if (Clock::now() >= next_attempt) try_reconnect();
    }
    // The face reads its keys without blocking; the watch's wait paces the loop.
    if (!face.handle_input() || stop_requested()) break;
    // The link's own pings watch it while the bucket is quiet.
    if (watch) status.last_message = Clock::now();
    face.refresh(status, board);
  }
  return 0;
}

void NatsFeed::start() {
  watch = std::make_unique<ClientSide::BucketWatch>(settings, bucket);
  status.connected = true;
  status.dead = false;
  status.last_message = Clock::now();
  board.begin_snapshot(status.last_message);
  in_snapshot = true;
  snapshot.clear();
  face.connected(status);
}


void NatsFeed::pump() {
  try {
    // Only as many entries are taken from the watch as are applied: one
    // taken past the burst would be lost with the pass.
    for (int n = 0; n < kBurst; ++n) {
      const auto entry = watch->next(n == 0 ? kWaitMillis : 1);
      if (!entry) break;
      apply(*entry);
    }
  } catch (const IOException& e) {
    end_connection(e.what());
  }
}

void NatsFeed::apply(const ClientSide::BucketWatch::Entry& entry) {
  using Kind = ClientSide::BucketWatch::Entry::Kind;
  if (entry.kind == Kind::SNAPSHOT_END) {
    end_snapshot();
    return;
  }
  if (entry.kind == Kind::REMOVE) {
    int order_id = 0;
    try {
      order_id = std::stoi(entry.key);
    } catch (const std::exception&) {
      return;  // not a key of ours
    }
    if (in_snapshot) {
      snapshot.erase(order_id);
    } else {
      for (const auto& message : Display::messages_for_removal(board, order_id)) show(message);
    }
    return;
  }
  std::shared_ptr<Order> order;
  try {
    order = order_from_json(nlohmann::json::parse(entry.value));
  } catch (const std::exception& e) {
    std::cerr << "order " << Util::escape(entry.key) << " in the bucket ignored: " << e.what()
              << "\n";
    return;
  }
  if (!in_snapshot) {
    for (const auto& message : Display::messages_for_station(board, order, options.station)) {
      show(message);
    }
    return;
  }
  const auto shown =
      options.station.empty() ? order : Display::station_view(*order, options.station);
  // A station's board has nothing to show of an order done there.
  if (shown && (options.station.empty() || shown->get_status() != OrderStatus::DONE)) {
    snapshot[order->get_order_id()] = shown;
  } else {
    snapshot.erase(order->get_order_id());
  }
}

void NatsFeed::end_snapshot() {
  if (!in_snapshot) return;
  in_snapshot = false;
  for (const auto& entry : snapshot) show(Message(MessageType::DISP_ORDER, entry.second));
  snapshot.clear();
  // Ends the board's snapshot as a server's first heartbeat would.
  show(Message(MessageType::DISP_HEARTBEAT));
}

// The bucket carries no clock of the server's: its creation times are
// taken against this machine's, which a kitchen keeps in step (NTP).
void NatsFeed::show(const Message& message) {
  face.changed(board.apply(message, Clock::now(), now_timestamp()), board);
}

void NatsFeed::end_connection(const std::string& reason) {
  watch.reset();
  next_attempt = report_lost(status, face, options, reason, false);
}

void NatsFeed::try_reconnect() {
  try {
    start();
  } catch (const Exception& e) {
    ++status.failed_attempts;
    status.reason = e.what();
    next_attempt = Clock::now() + kReconnectPause;
  }
}
