#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/change_queue.h"
#include "bridge/order_mirror.h"
#include "bridge/outbound_window.h"
#include "jetstream/connection.h"
#include "feed/change.h"
#include "feed/subscriber.h"
#include "jetstream/publisher.h"
#include "store/event_spill.h"

struct BridgeSettings {
  Nats::ConnectionSettings connection;
  std::string prefix = "orderboard";  // one per site
  std::size_t queue_limit = 10000;    // changes waiting for the bridge before some are skipped
  std::size_t window = 1024;          // messages sent and not yet acknowledged
  std::size_t spill_limit = 1000000;  // events kept on disk beside the database while NATS is behind
  // How long the bridge may be without NATS before /healthz calls it unwell.
  std::chrono::seconds health_grace{30};
};

// ORDERBOARD_NATS_URL (unset: no bridge, nullopt), ORDERBOARD_NATS_PREFIX
// (default "orderboard"; 1 to 64 letters, digits, '_' or '-'),
// ORDERBOARD_NATS_QUEUE (default 10000), ORDERBOARD_NATS_WINDOW (default
// 1024), ORDERBOARD_NATS_SPILL (default 1000000, 0: none),
// ORDERBOARD_NATS_HEALTH_GRACE (seconds, default 30, 1 to 3600) and the
// credential and TLS variables of Nats::connection_settings_from_environment.
// Throws SettingError naming the variable for a value that does not fit.
std::optional<BridgeSettings> bridge_settings_from_environment();

// Mirrors the registry into NATS JetStream: every change, in the registry's
// total order, as its JSON event on the subject "<prefix>.events" (stream
// "<prefix>_events"; header Orderboard-Event names the event,
// Orderboard-Sequence carries the change's number, Nats-Msg-Id is
// "<run>-<number>" so a change sent again is stored once), and the
// key-value bucket "<prefix>_orders": one key per open order (its id), its
// JSON object as value, deleted on delivery, written once per order for
// each batch of changes taken together.
//
// The registry never waits for NATS: changes go to a bounded queue that the
// bridge's own thread serves. It publishes without waiting for each
// acknowledgement, with at most `window` messages unacknowledged; a refused
// or overdue one is sent again with everything after it, in order. While
// NATS is behind, the events wait in the queue and, with a spill (the
// database), on disk; only when both are full are changes skipped, and
// then one "gap" event in the stream names their numbers and the bucket is
// levelled with the table again (every open order put, every other key
// deleted), as it is after NATS comes back from an outage. While NATS
// cannot be reached the bridge says so once on standard error and the C
// client keeps reconnecting.
class NatsBridge : public Subscriber {
 public:
  // Subscribes to feed (the registry) and starts its thread; feed must
  // outlive the bridge. spill (may be null) is where events wait on disk. Throws
  // Nats::NatsError when the connection settings are rejected (an
  // unreadable credential file, a bad URL).
  NatsBridge(Feed& feed, const BridgeSettings& settings,
             std::unique_ptr<EventSpill> spill = nullptr);
  // Leaves the server, waits up to 2 s for the backlog to reach NATS (if
  // it can be reached), stops the thread, closes the connection.
  ~NatsBridge() override;
  NatsBridge(const NatsBridge&) = delete;
  NatsBridge& operator=(const NatsBridge&) = delete;

  // "connecting to URL", "connected to URL" or "unreachable at URL: why",
  // with the URL's secrets removed. Thread-safe.
  std::string state() const;
  // "" while connected, or for the health grace after the bridge last was
  // (after its start if it never was); past it the state and how long it
  // has lasted ("unreachable at URL: why, for 31 s"). Thread-safe.
  std::string health_problem() const;

  // Subscriber: under the fan-out's lock, only a queue append.
  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override;
  std::shared_ptr<Wakeable> on_change(const Change& change) override;

 private:
  void run();
  // One round of the thread's work; false when it found nothing to do.
  bool step(int wait_ms);
  // Creates the stream and the bucket if need be and levels the bucket
  // with the table; false (with the reason in failure) when NATS failed.
  bool level();
  bool ensure_stream();
  bool ensure_bucket();
  bool write_order(int order_id);
  // Acknowledgements and overdue messages; what must go again goes back.
  // wait_ms: how long to wait first, for answers to gather.
  bool settle_window(int wait_ms);
  bool can_send() const;
  // Changes waiting in the queue from which on the rest go to the spill.
  std::size_t spill_mark() const;
  void take_back(ToResend& again);
  // Moves changes from the queue (and the spill) towards the window.
  bool take_changes();
  // After skipped changes, with NATS there all along: the bucket's keys
  // are levelled through the window.
  void level_keys();
  // The changes' events (and gap events) for the stream, in their order.
  void encode_events(const std::vector<QueuedChange>& taken, std::vector<EventPtr>& out);
  // Applies the changes taken since the last call to the mirror; the
  // orders they touched are due in the bucket.
  void mirror_taken();
  bool spill_out(const std::vector<EventPtr>& events);
  void refill_from_spill();
  void abandon_spill(const std::string& why);
  // Sends what the window has room for; false (with failure) on a send
  // that the client refused.
  bool send_what_fits(bool& sent_any);
  // The events that fit (no keys), written out at once when no more
  // changes wait; false (with failure) as send_what_fits.
  bool send_events_first();
  // Hands what the client buffers to the socket now.
  void write_out();
  // The link failed under a send: to be levelled again. True (progress).
  bool lost_link();
  bool send_event(const EventPtr& event);
  bool send_order(int order_id);
  std::size_t changes_wanted() const;
  bool fail(const std::string& what, natsStatus status);
  void went_down();
  void set_state(const std::string& text);
  // Marks the bridge in step with NATS (or not); the first call after a
  // spell of the other state notes when it began.
  void set_connected(bool connected);

  Feed& feed;
  const std::string url;  // redacted
  const std::string subject;
  const std::string stream_name;
  const std::string bucket_name;
  const std::string run_id;
  const std::size_t spill_limit;
  ChangeQueue queue;
  std::atomic<bool> stopping{false};
  std::atomic<bool> busy{false};  // taken but not yet all acknowledged
  std::unique_ptr<Nats::Connection> connection;

  // The thread's own.
  std::unique_ptr<Nats::PipelinedPublisher> publisher;
  Nats::KvStore bucket;
  OrderMirror mirror;
  OutboundWindow window;
  std::uint64_t next_token = 1;
  std::deque<EventPtr> unsent;   // oldest first; all older than the spill's
  std::vector<QueuedChange> unmirrored;  // taken, their events made, not yet in the mirror
  std::set<int> dirty;           // orders whose key is to be written
  std::set<int> bucket_keys;     // the keys the bucket holds, as far as sent
  bool relevel = false;          // changes were skipped: the keys are due
  int answer_wait = 0;           // ms the next step waits before reading answers
  bool refilling = true;         // false from a full window until a quarter is answered
  bool unflushed = false;        // sent since the last flush
  std::size_t events_since_keys = 0;
  std::unique_ptr<EventSpill> spill;
  std::uint64_t spill_first = 0, spill_last = 0;  // the numbers it holds
  std::vector<Nats::PublishAck> acks;
  bool in_sync = false;
  std::uint64_t levelled_at = 0;  // reconnects() when the bucket was last levelled
  bool levelled_once = false;
  bool reported_down = false;
  bool reported_overflow = false;
  std::string failure;

  // A leaf of the lock order (docs/architecture.md): taken alone, to copy
  // or set the state text.
  mutable std::mutex state_mutex;
  std::string state_text;
  bool connected_now = false;
  std::chrono::steady_clock::time_point disconnected_since = std::chrono::steady_clock::now();
  const std::chrono::seconds health_grace;

  std::thread thread;
};
