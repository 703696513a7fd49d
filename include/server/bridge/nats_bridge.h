#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/change_queue.h"
#include "bridge/order_mirror.h"
#include "jetstream/connection.h"
#include "server/change.h"

class Server;

struct BridgeSettings {
  Nats::ConnectionSettings connection;
  std::string prefix = "orderboard";  // one per site
  std::size_t queue_limit = 10000;    // changes waiting for NATS before some are dropped
  // How long the bridge may be without NATS before /healthz calls it unwell.
  std::chrono::seconds health_grace{30};
};

// ORDERBOARD_NATS_URL (unset: no bridge, nullopt), ORDERBOARD_NATS_PREFIX
// (default "orderboard"; 1 to 64 letters, digits, '_' or '-'),
// ORDERBOARD_NATS_QUEUE (default 10000), ORDERBOARD_NATS_HEALTH_GRACE
// (seconds, default 30, 1 to 3600) and the credential and TLS
// variables of Nats::connection_settings_from_environment. Throws
// SettingError naming the variable for a value that does not fit.
std::optional<BridgeSettings> bridge_settings_from_environment();

// Mirrors the registry into NATS JetStream: every change, in the registry's
// total order, as its JSON event on the subject "<prefix>.events" (stream
// "<prefix>_events"; header Orderboard-Event names the event,
// Orderboard-Sequence carries the change's number, Nats-Msg-Id is
// "<run>-<number>" so a change sent again is stored once), and the
// key-value bucket "<prefix>_orders": one key per open order (its id), its
// JSON object as value, deleted on delivery.
//
// The registry never waits for NATS: changes go to a bounded queue that the
// bridge's own thread serves. While NATS cannot be reached the bridge says
// so once on standard error and the C client keeps reconnecting; once back,
// and after the queue overflowed, the bucket is levelled with the table
// (every open order put, every other key deleted).
class NatsBridge : public ChangeListener {
 public:
  // Adds itself to server and starts its thread; server must outlive the
  // bridge. Throws Nats::NatsError when the connection settings are
  // rejected (an unreadable credential file, a bad URL).
  NatsBridge(Server& server, const BridgeSettings& settings);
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

  // ChangeListener: under the registry's lock, only a queue append.
  void on_snapshot(const Snapshot& snapshot) override;
  void on_change(const Change& change) override;

 private:
  void run();
  // Creates the stream and the bucket if need be and levels the bucket
  // with the table; false (with the reason in failure) when NATS failed.
  bool level();
  bool ensure_stream();
  bool ensure_bucket();
  // Publishes the front of pending to the stream and brings the bucket up
  // to date; the changes that reached the stream leave pending.
  bool publish(std::vector<Change>& pending);
  bool send(const std::string& to, const std::string& body,
            const std::vector<std::pair<const char*, std::string>>& headers, const std::string& id);
  bool send_event(const Change& change);
  bool send_order(int order_id);
  bool write_order(int order_id);
  bool fail(const std::string& what, natsStatus status);
  void went_down();
  void set_state(const std::string& text);
  // Marks the bridge in step with NATS (or not); the first call after a
  // spell of the other state notes when it began.
  void set_connected(bool connected);

  Server& server;
  const std::string url;  // redacted
  const std::string subject;
  const std::string stream_name;
  const std::string bucket_name;
  const std::string run_id;
  ChangeQueue queue;
  std::atomic<bool> stopping{false};
  std::atomic<bool> busy{false};  // changes taken but not yet all published
  std::unique_ptr<Nats::Connection> connection;

  // The thread's own.
  Nats::KvStore bucket;
  OrderMirror mirror;
  bool in_sync = false;
  std::uint64_t levelled_at = 0;  // reconnects() when the bucket was last levelled
  bool levelled_once = false;
  bool reported_down = false;
  bool reported_overflow = false;
  std::string failure;

  mutable std::mutex state_mutex;
  std::string state_text;
  bool connected_now = false;
  std::chrono::steady_clock::time_point disconnected_since = std::chrono::steady_clock::now();
  const std::chrono::seconds health_grace;

  std::thread thread;
};
