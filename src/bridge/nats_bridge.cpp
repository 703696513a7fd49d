#include "bridge/nats_bridge.h"

#include <set>

#include "model/timestamp.h"
#include "server/diagnostic.h"
#include "server/server.h"
#include "server/settings.h"
#include "json/order_json.h"

namespace {

// Changes taken from the queue at once.
constexpr std::size_t kBatch = 256;
constexpr auto kIdleWait = std::chrono::milliseconds(500);
// Between attempts to level while NATS is away or not ready.
constexpr auto kRetryWait = std::chrono::milliseconds(500);
// How long a batch may wait for its acknowledgements.
constexpr auto kAckWait = std::chrono::milliseconds(5000);
// The longest a stopping server waits for its backlog to reach NATS.
constexpr auto kStopDrain = std::chrono::seconds(2);
// History is for consumers that come late; a week of a kitchen's changes
// is small, and a stream without any limit would grow without end.
constexpr std::int64_t kEventMaxAgeNanos = 7LL * 24 * 3600 * 1000 * 1000 * 1000;

std::string order_key(int order_id) {
  return std::to_string(order_id);
}

}  // namespace

std::optional<BridgeSettings> bridge_settings_from_environment() {
  const auto url = setting_text("ORDERBOARD_NATS_URL");
  if (!url) return std::nullopt;
  if (url->empty()) throw SettingError("ORDERBOARD_NATS_URL: must not be empty");
  BridgeSettings settings;
  try {
    settings.connection = Nats::connection_settings_from_environment(*url);
  } catch (const Nats::NatsError& e) {
    throw SettingError(e.what());
  }
  settings.prefix = setting_text("ORDERBOARD_NATS_PREFIX").value_or("orderboard");
  if (!Nats::valid_name(settings.prefix)) {
    throw SettingError("ORDERBOARD_NATS_PREFIX: must be 1 to 64 letters, digits, '_' or '-'");
  }
  settings.queue_limit =
      static_cast<std::size_t>(setting_number("ORDERBOARD_NATS_QUEUE", 10000, 1, 1000000));
  settings.health_grace =
      std::chrono::seconds(setting_number("ORDERBOARD_NATS_HEALTH_GRACE", 30, 1, 3600));
  return settings;
}

NatsBridge::NatsBridge(Server& server_, const BridgeSettings& settings)
    : server(server_),
      url(Nats::redacted_url(settings.connection.url)),
      subject(settings.prefix + ".events"),
      stream_name(settings.prefix + "_events"),
      bucket_name(settings.prefix + "_orders"),
      // Change numbers start again at 1 when a server without a database
      // restarts; the run keeps their message ids apart in the stream's
      // duplicate window.
      run_id(std::to_string(now_timestamp())),
      queue(settings.queue_limit),
      health_grace(settings.health_grace) {
  set_state("connecting to " + url);
  connection = std::make_unique<Nats::Connection>(settings.connection, true);
  server.add_listener(this);
  thread = std::thread([this] { run(); });
}

NatsBridge::~NatsBridge() {
  server.remove_listener(this);
  // What the registry did just before a clean stop still reaches NATS, if
  // it is there: wait a little for the backlog.
  const auto deadline = std::chrono::steady_clock::now() + kStopDrain;
  while ((queue.size() > 0 || busy) && connection->connected() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopping = true;
  queue.wake();
  thread.join();
  bucket.reset();
  connection.reset();
}

std::string NatsBridge::state() const {
  std::lock_guard<std::mutex> guard(state_mutex);
  return state_text;
}

void NatsBridge::set_state(const std::string& text) {
  std::lock_guard<std::mutex> guard(state_mutex);
  state_text = text;
}

void NatsBridge::set_connected(bool connected) {
  std::lock_guard<std::mutex> guard(state_mutex);
  if (connected_now && !connected) disconnected_since = std::chrono::steady_clock::now();
  connected_now = connected;
}

std::string NatsBridge::health_problem() const {
  std::lock_guard<std::mutex> guard(state_mutex);
  if (connected_now) return "";
  const auto away = std::chrono::steady_clock::now() - disconnected_since;
  if (away <= health_grace) return "";
  return state_text + ", for " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(away).count()) + " s";
}

void NatsBridge::on_snapshot(const Snapshot&) {
  // The thread levels from Server::snapshot() when it starts: every change
  // after this one reaches the queue, so nothing falls between.
}

void NatsBridge::on_change(const Change& change) {
  queue.push(change);
}

void NatsBridge::run() {
  std::vector<Change> pending;  // taken from the queue, not yet in the stream
  while (!stopping) {
    // A link that went away, even if it is back now, may have missed
    // writes, and the NATS server may have lost its store meanwhile.
    if (in_sync && (!connection->connected() || connection->reconnects() != levelled_at)) {
      in_sync = false;
    }
    if (!in_sync) {
      // Counted before the work: a reconnect during it makes it count for nothing.
      const std::uint64_t reconnects = connection->reconnects();
      if (!level()) {
        went_down();
        queue.pause(kRetryWait);
        continue;
      }
      in_sync = true;
      levelled_at = reconnects;
      set_state("connected to " + url);
      set_connected(true);
      if (!levelled_once || reported_down) {
        write_log_line("NATS bridge: connected to " + url + "; bucket " + bucket_name +
                         " levelled with " + std::to_string(mirror.orders().size()) +
                         " open orders");
      }
      levelled_once = true;
      reported_down = false;
    }
    if (pending.empty()) {
      const std::size_t dropped = queue.take(pending, kBatch, kIdleWait);
      // Once per spell of overload, not once per batch.
      if (dropped > 0 && !reported_overflow) {
        write_log_line("NATS bridge: outbound queue full, " + std::to_string(dropped) +
                         " changes not published; levelling the bucket again");
      }
      reported_overflow = dropped > 0;
      if (dropped > 0) {
        // The lost changes may be the last ones: no later gap would show them.
        in_sync = false;
        continue;
      }
    }
    if (stopping) continue;
    busy = !pending.empty();
    if (!pending.empty() && !publish(pending)) {
      in_sync = false;
      went_down();
      queue.pause(kRetryWait);
    }
    busy = !pending.empty() || !in_sync;
  }
}

void NatsBridge::went_down() {
  const std::string why = connection->connected() ? failure : "not connected";
  set_state("unreachable at " + url + ": " + why);
  set_connected(false);
  if (reported_down) return;
  reported_down = true;
  write_log_line("NATS bridge: " + url + " unreachable (" + why +
                   "); serving on, will level the bucket once back");
}

bool NatsBridge::fail(const std::string& what, natsStatus status) {
  failure = what + ": " + Nats::status_text(status);
  return false;
}

bool NatsBridge::ensure_stream() {
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subjects[] = {subject.c_str()};
  config.Name = stream_name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.MaxAge = kEventMaxAgeNanos;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_AddStream(&info, connection->jetstream(), &config, nullptr, &code);
  if (info) jsStreamInfo_Destroy(info);
  // A stream that an operator set up otherwise (replicas, limits) is theirs.
  if (status == NATS_OK || code == JSStreamNameExistErr) return true;
  return fail("stream " + stream_name, status);
}

bool NatsBridge::ensure_bucket() {
  bucket.reset();
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = bucket_name.c_str();
  config.History = 1;
  config.StorageType = js_FileStorage;
  kvStore* kv = nullptr;
  natsStatus status = js_CreateKeyValue(&kv, connection->jetstream(), &config);
  if (status != NATS_OK) status = js_KeyValue(&kv, connection->jetstream(), bucket_name.c_str());
  if (status != NATS_OK) return fail("bucket " + bucket_name, status);
  bucket.reset(kv);
  return true;
}

bool NatsBridge::level() {
  if (!connection->connected()) return false;
  if (!ensure_stream() || !ensure_bucket()) return false;
  mirror.reset(server.snapshot());
  std::set<std::string> stale;
  kvKeysList keys{};
  const natsStatus listed = kvStore_Keys(&keys, bucket.get(), nullptr);
  if (listed == NATS_OK) {
    for (int i = 0; i < keys.Count; ++i) stale.insert(keys.Keys[i]);
    kvKeysList_Destroy(&keys);
  } else if (listed != NATS_NOT_FOUND) {  // NOT_FOUND: an empty bucket
    return fail("keys of " + bucket_name, listed);
  }
  for (const auto& [id, order] : mirror.orders()) {
    stale.erase(order_key(id));
    if (!write_order(id)) return false;
  }
  for (const auto& key : stale) {
    const natsStatus status = kvStore_Delete(bucket.get(), key.c_str());
    if (status != NATS_OK) return fail("delete " + key, status);
  }
  return true;
}

bool NatsBridge::write_order(int order_id) {
  const std::string key = order_key(order_id);
  const Order* order = mirror.find(order_id);
  natsStatus status;
  if (order) {
    const std::string value = dump_json(order_json(*order));
    std::uint64_t revision = 0;
    status = kvStore_Put(&revision, bucket.get(), key.c_str(), value.data(),
                         static_cast<int>(value.size()));
  } else {
    status = kvStore_Delete(bucket.get(), key.c_str());
  }
  if (status != NATS_OK) return fail("key " + key, status);
  return true;
}

bool NatsBridge::send(const std::string& to, const std::string& body,
                      const std::vector<std::pair<const char*, std::string>>& headers,
                      const std::string& id) {
  natsMsg* raw = nullptr;
  natsStatus status =
      natsMsg_Create(&raw, to.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
  if (status != NATS_OK) return fail("message", status);
  Nats::Msg message(raw);
  for (const auto& [name, value] : headers) natsMsgHeader_Set(raw, name, value.c_str());
  jsPubOptions options;
  jsPubOptions_Init(&options);
  if (!id.empty()) options.MsgId = id.c_str();
  // On success the client takes the message and clears raw.
  status = js_PublishMsgAsync(connection->jetstream(), &raw, &options);
  if (status != NATS_OK) return fail("publish to " + to, status);
  message.release();
  return true;
}

bool NatsBridge::send_event(const Change& change) {
  std::string name;
  nlohmann::json data;
  if (!change_event_json(*change.message, change.at, name, data)) return true;
  const std::string sequence = std::to_string(change.sequence);
  return send(subject, dump_json(data),
              {{"Orderboard-Event", name}, {"Orderboard-Sequence", sequence}},
              run_id + "-" + sequence);
}

bool NatsBridge::send_order(int order_id) {
  // What kvStore_Put and kvStore_Delete send, but without waiting for each.
  const std::string to = "$KV." + bucket_name + "." + order_key(order_id);
  const Order* order = mirror.find(order_id);
  if (order) return send(to, dump_json(order_json(*order)), {}, "");
  return send(to, "", {{"KV-Operation", "DEL"}}, "");
}

bool NatsBridge::publish(std::vector<Change>& pending) {
  // A batch goes out without waiting for each acknowledgement; one
  // connection keeps its order. It counts as sent only once every message
  // of it is acknowledged: otherwise it is sent again after a level (the
  // stream drops the events it already has by their ids).
  const std::uint64_t refused = Nats::async_publish_failures();
  std::size_t count = 0;
  bool gap = false;
  bool ok = true;
  for (const Change& change : pending) {
    ++count;
    if (!send_event(change)) {
      ok = false;
      break;
    }
    int order_id = 0;
    const auto applied = mirror.apply(change, order_id);
    if (applied == OrderMirror::Applied::GAP) {
      gap = true;  // changes were dropped: only a fresh level can tell the rest
      break;
    }
    // One write per change, not per batch: a watcher sees every state the
    // order passed through, as a display does.
    if (applied == OrderMirror::Applied::CHANGED && !send_order(order_id)) {
      ok = false;
      break;
    }
  }
  if (!Nats::complete_async_publishes(connection->jetstream(), kAckWait.count())) {
    if (ok) failure = "no acknowledgement from JetStream";
    return false;
  }
  if (!ok) return false;
  if (Nats::async_publish_failures() != refused) {
    failure = "JetStream refused a message";
    return false;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
  if (gap) in_sync = false;
  return true;
}
