#include "bridge/nats_bridge.h"

#include <algorithm>
#include <set>

#include "model/timestamp.h"
#include "server/diagnostic.h"
#include "server/settings.h"
#include "json/order_json.h"

namespace {

// Changes taken from the queue at once, and the events that wait in
// memory before more are taken (the rest wait in the queue or the spill).
constexpr std::size_t kBatch = 1024;
constexpr auto kIdleWait = std::chrono::milliseconds(500);
// Between attempts to level while NATS is away or not ready.
constexpr auto kRetryWait = std::chrono::milliseconds(500);
// How long a message may wait for its acknowledgement before it (and
// everything after it) is sent again. A paused or overloaded NATS answers
// late rather than never, so this is long against an answer's usual
// hundred microseconds, but short against an outage.
constexpr auto kAckWait = std::chrono::milliseconds(2000);
// The longest the bridge waits for the ping that pushes its messages out.
constexpr int kFlushWait = 2;
// The longest a stopping server waits for its backlog to reach NATS.
constexpr auto kStopDrain = std::chrono::seconds(2);
// History is for consumers that come late; a week of a kitchen's changes
// is small, and a stream without any limit would grow without end.
constexpr std::int64_t kEventMaxAgeNanos = 7LL * 24 * 3600 * 1000 * 1000 * 1000;

std::string order_key(int order_id) {
  return std::to_string(order_id);
}

// The event that stands for changes that were never published.
EventPtr gap_event(const SkippedChanges& skipped) {
  nlohmann::json body = {
      {"first", skipped.first}, {"last", skipped.last}, {"count", skipped.count()}};
  return std::make_shared<const OutboundEvent>(
      OutboundEvent{skipped.last, "gap", dump_json(body)});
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
  settings.window =
      static_cast<std::size_t>(setting_number("ORDERBOARD_NATS_WINDOW", 1024, 1, 65536));
  settings.spill_limit = static_cast<std::size_t>(
      setting_number("ORDERBOARD_NATS_SPILL", 1000000, 0, 100000000));
  return settings;
}

NatsBridge::NatsBridge(Feed& feed_, const BridgeSettings& settings,
                       std::unique_ptr<EventSpill> spill_)
    : feed(feed_),
      url(Nats::redacted_url(settings.connection.url)),
      subject(settings.prefix + ".events"),
      stream_name(settings.prefix + "_events"),
      bucket_name(settings.prefix + "_orders"),
      // Change numbers start again at 1 when a server without a database
      // restarts, and a server killed before its commit may hand a number
      // out again: the run keeps their message ids apart in the stream's
      // duplicate window.
      run_id(std::to_string(now_timestamp())),
      spill_limit(spill_ ? settings.spill_limit : 0),
      queue(settings.queue_limit),
      window(settings.window, kAckWait),
      spill(std::move(spill_)),
      health_grace(settings.health_grace) {
  set_state("connecting to " + url);
  connection = std::make_unique<Nats::Connection>(settings.connection, true);
  feed.subscribe(this);
  thread = std::thread([this] { run(); });
}

NatsBridge::~NatsBridge() {
  feed.unsubscribe(this);
  // What the registry did just before a clean stop still reaches NATS, if
  // it is there: wait a little for the backlog.
  const auto deadline = std::chrono::steady_clock::now() + kStopDrain;
  while ((queue.size() > 0 || busy) && connection->connected() &&
         std::chrono::steady_clock::now() < deadline) {
    queue.wake();  // to read the answers that came meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stopping = true;
  queue.wake();
  thread.join();
  publisher.reset();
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

std::shared_ptr<Wakeable> NatsBridge::on_board(const std::shared_ptr<const Board>&) {
  // The thread levels from the feed's board when it starts: every change
  // after this one reaches the queue, so nothing falls between.
  return nullptr;
}

std::shared_ptr<Wakeable> NatsBridge::on_change(const Change& change) {
  // The queue signals its one taker itself (a notify, cheap when it is busy).
  queue.push(change);
  return nullptr;
}

void NatsBridge::run() {
  while (!stopping) {
    // A link that went away, even if it is back now, may have lost what
    // was in flight, and the NATS server may have lost its store meanwhile.
    if (in_sync && (!connection->connected() || connection->reconnects() != levelled_at)) {
      ToResend again;
      window.abandon(again);
      take_back(again);
      in_sync = false;
    }
    if (!in_sync) {
      // Counted before the work: a reconnect during it makes it count for nothing.
      const std::uint64_t reconnects = connection->reconnects();
      if (!level()) {
        went_down();
        queue.wait(kRetryWait, 0);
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
    const bool progressed = step(answer_wait);
    busy = !unsent.empty() || window.in_flight() > 0 || !dirty.empty() ||
           (spill && spill->size() > 0) || !in_sync;
    answer_wait = 0;
    if (progressed || stopping || !in_sync) continue;
    if (!can_send()) {
      // Only answers can help now: the next step looks for them after a
      // moment, which gathers many (a wake-up per answer would cost more
      // than the answer) and lets the queue be spilled meanwhile.
      answer_wait = 1;
      continue;
    }
    if (unflushed) {
      // Going idle: what was sent leaves now, not when the client's
      // flusher next writes (which waits a moment to gather more).
      write_out();
      continue;
    }
    const auto now = OutboundWindow::Clock::now();
    const auto until = std::min(window.next_deadline(), now + kIdleWait);
    queue.wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                   std::chrono::milliseconds(1),
               changes_wanted());
  }
}

void NatsBridge::write_out() {
  unflushed = false;
  publisher->flush(kFlushWait);
}

bool NatsBridge::step(int wait_ms) {
  bool progressed = false;
  if (wait_ms == 0) {
    // What the registry has just done leaves first: its events are on the
    // socket before the answers are read and the bucket's keys worked out.
    progressed = take_changes();
    if (!send_events_first()) return lost_link();
  }
  progressed = settle_window(wait_ms) || progressed;
  if (!in_sync) return true;
  progressed = take_changes() || progressed;
  mirror_taken();
  bool sent_any = false;
  if (!send_what_fits(sent_any)) return lost_link();
  return progressed || sent_any;
}

bool NatsBridge::lost_link() {
  in_sync = false;
  went_down();
  queue.wait(kRetryWait, 0);
  return true;
}

std::size_t NatsBridge::changes_wanted() const {
  const bool would_take =
      can_send() && unsent.size() < kBatch && (!spill || spill->size() == 0);
  if (would_take) return 1;
  if (spill && spill->size() < spill_limit) return spill_mark();
  return 0;
}

std::size_t NatsBridge::spill_mark() const {
  return std::max<std::size_t>(1, queue.limit() / 2);
}

bool NatsBridge::can_send() const {
  return window.has_room() && refilling;
}

bool NatsBridge::settle_window(int wait_ms) {
  acks.clear();
  if (wait_ms > 0) {
    // Answers gather meanwhile; a queue that fills towards its limit ends
    // the wait at once when it can be spilled.
    const bool can_spill = spill && spill->size() < spill_limit;
    queue.wait(std::chrono::milliseconds(wait_ms), can_spill ? spill_mark() : 0);
  }
  if (publisher) publisher->take_acks(acks, 0);
  ToResend again;
  std::string refused;
  for (const auto& ack : acks) {
    if (ack.token == 0) {  // refused, but which one is not known
      window.abandon(again);
      refused = ack.error;
      continue;
    }
    const std::size_t before = again.events.size() + again.orders.size();
    window.acknowledged(ack.token, ack.stored, again);
    if (again.events.size() + again.orders.size() != before) refused = ack.error;
  }
  const bool expired = window.expire(OutboundWindow::Clock::now(), again);
  take_back(again);
  // A full window is refilled once a quarter of it is answered, in one go.
  if (window.in_flight() <= window.limit_size() - (window.limit_size() + 3) / 4) refilling = true;
  if (!refused.empty()) {
    // Sent again once the stream and the bucket are checked (an operator
    // may have removed them).
    failure = "JetStream refused a message: " + refused;
    in_sync = false;
    went_down();
    queue.wait(kRetryWait, 0);
  }
  return !acks.empty() || expired;
}

void NatsBridge::take_back(ToResend& again) {
  // What comes back was sent before anything still unsent.
  unsent.insert(unsent.begin(), again.events.begin(), again.events.end());
  dirty.insert(again.orders.begin(), again.orders.end());
}

bool NatsBridge::take_changes() {
  bool took = false;
  // Memory, then the spill, then the queue: each holds only events newer
  // than the one before it.
  if (unsent.size() < kBatch && spill && spill->size() > 0) {
    refill_from_spill();
    took = true;
  }
  std::vector<QueuedChange> taken;
  // Only while the window has room: otherwise the changes wait in the
  // queue, where they are spilled or, at its limit, skipped.
  if (can_send() && unsent.size() < kBatch && (!spill || spill->size() == 0)) {
    if (queue.take(taken, kBatch) > 0) {
      std::vector<EventPtr> events;
      encode_events(taken, events);
      unsent.insert(unsent.end(), events.begin(), events.end());
      for (QueuedChange& entry : taken) unmirrored.push_back(std::move(entry));
      took = true;
    }
  }
  // NATS is behind and the queue half full: room there, on disk.
  if (spill && spill->size() < spill_limit && queue.size() >= spill_mark()) {
    taken.clear();
    const std::size_t room = spill_limit - spill->size();
    if (queue.take(taken, std::min(room, kBatch)) > 0) {
      std::vector<EventPtr> events;
      encode_events(taken, events);
      for (QueuedChange& entry : taken) unmirrored.push_back(std::move(entry));
      mirror_taken();
      if (!spill_out(events)) unsent.insert(unsent.end(), events.begin(), events.end());
      took = true;
    }
  }
  if (relevel) level_keys();
  return took;
}

void NatsBridge::level_keys() {
  // NATS has been there all along: the bucket holds what was sent to it,
  // so the keys to write are the open orders and the ones to delete those
  // it holds that are no longer open, all sent through the window.
  relevel = false;
  mirror.reset(feed.board()->snapshot());
  for (int id : bucket_keys) {
    if (!mirror.find(id)) dirty.insert(id);
  }
  for (const auto& entry : mirror.orders()) dirty.insert(entry.first);
}

void NatsBridge::encode_events(const std::vector<QueuedChange>& taken,
                               std::vector<EventPtr>& out) {
  for (const QueuedChange& entry : taken) {
    if (entry.is_skip()) {
      out.push_back(gap_event(entry.skipped));
      if (!reported_overflow) {
        write_log_line("NATS bridge: outbound queue full, " +
                       std::to_string(entry.skipped.count()) +
                       " changes not published (a gap event says which); levelling the bucket"
                       " again");
      }
      reported_overflow = true;
      // The skipped changes may be the last ones: only a level tells the bucket.
      relevel = true;
      continue;
    }
    reported_overflow = false;
    const Change& change = entry.change;
    std::string name;
    nlohmann::json data;
    if (change_event_json(*change.message, change.at, change.amendment.get(), name, data)) {
      out.push_back(std::make_shared<const OutboundEvent>(
          OutboundEvent{change.sequence, std::move(name), dump_json(data)}));
    }
  }
}

void NatsBridge::mirror_taken() {
  for (const QueuedChange& entry : unmirrored) {
    if (entry.is_skip()) continue;
    int order_id = 0;
    // GAP: changes were skipped before this one; the level that follows
    // puts the bucket right.
    if (mirror.apply(entry.change, order_id) == OrderMirror::Applied::CHANGED) {
      dirty.insert(order_id);
    }
  }
  unmirrored.clear();
}

bool NatsBridge::spill_out(const std::vector<EventPtr>& events) {
  std::vector<SpilledEvent> rows;
  rows.reserve(events.size());
  for (const auto& event : events) rows.push_back({event->sequence, event->name, event->body});
  try {
    if (spill->size() == 0 && !rows.empty()) spill_first = rows.front().sequence;
    spill->append(rows);
    if (!rows.empty()) spill_last = rows.back().sequence;
    return true;
  } catch (const Sqlite::Error& e) {
    abandon_spill(e.what());
    return false;
  }
}

void NatsBridge::refill_from_spill() {
  std::vector<SpilledEvent> rows;
  try {
    spill->take(kBatch, rows);
  } catch (const Sqlite::Error& e) {
    abandon_spill(e.what());
    return;
  }
  if (!rows.empty()) spill_first = rows.back().sequence + 1;
  for (auto& row : rows) {
    unsent.push_back(std::make_shared<const OutboundEvent>(
        OutboundEvent{row.sequence, std::move(row.name), std::move(row.body)}));
  }
}

void NatsBridge::abandon_spill(const std::string& why) {
  write_log_line("NATS bridge: cannot keep events in the database (" + why +
                 "); going on without");
  // What it holds goes to memory; if even that read fails, the stream
  // says in its place which changes are lost.
  std::vector<SpilledEvent> rows;
  const std::size_t held = spill->size();
  try {
    spill->take(held, rows);
  } catch (const Sqlite::Error&) {
    rows.clear();
    if (held > 0) unsent.push_back(gap_event(SkippedChanges{spill_first, spill_last}));
  }
  for (auto& row : rows) {
    unsent.push_back(std::make_shared<const OutboundEvent>(
        OutboundEvent{row.sequence, std::move(row.name), std::move(row.body)}));
  }
  spill.reset();
}

bool NatsBridge::send_events_first() {
  bool sent = false;
  while (can_send() && !unsent.empty() && (dirty.empty() || events_since_keys < kBatch)) {
    if (!send_event(unsent.front())) return false;
    unsent.pop_front();
    ++events_since_keys;
    sent = true;
  }
  if (!window.has_room()) refilling = false;
  if (!sent) return true;
  // Nothing more waiting: out now, not when the client's flusher next
  // writes (it waits a moment to gather more). With more waiting, the
  // next step's messages join these.
  if (queue.size() == 0) write_out();
  return true;
}

bool NatsBridge::send_what_fits(bool& sent_any) {
  // Events first, and after each batch of them the keys of the orders they
  // touched, once each: a backlog of events never holds the bucket back
  // for long.
  while (can_send()) {
    const bool keys_turn = !dirty.empty() && (unsent.empty() || events_since_keys >= kBatch);
    if (keys_turn) {
      const int order_id = *dirty.begin();
      dirty.erase(dirty.begin());
      if (!send_order(order_id)) {
        dirty.insert(order_id);
        return false;
      }
      if (dirty.empty()) events_since_keys = 0;
    } else if (!unsent.empty()) {
      if (!send_event(unsent.front())) return false;
      unsent.pop_front();
      ++events_since_keys;
    } else {
      break;
    }
    sent_any = true;
  }
  if (!window.has_room()) refilling = false;
  return true;
}

bool NatsBridge::send_event(const EventPtr& event) {
  const std::uint64_t token = next_token++;
  const std::string sequence = std::to_string(event->sequence);
  if (!publisher->publish(token, subject, event->body,
                          {{"Orderboard-Event", event->name}, {"Orderboard-Sequence", sequence}},
                          run_id + "-" + sequence, failure)) {
    return false;
  }
  window.sent(token, event, 0, OutboundWindow::Clock::now());
  unflushed = true;
  return true;
}

bool NatsBridge::send_order(int order_id) {
  // What kvStore_Put and kvStore_Delete send, but without waiting for each.
  const std::uint64_t token = next_token++;
  const std::string to = "$KV." + bucket_name + "." + order_key(order_id);
  const Order* order = mirror.find(order_id);
  const bool ok = order ? publisher->publish(token, to, dump_json(order_json(*order)), {}, "",
                                             failure)
                        : publisher->publish(token, to, "", {{"KV-Operation", "DEL"}}, "",
                                             failure);
  if (!ok) return false;
  if (order) {
    bucket_keys.insert(order_id);
  } else {
    bucket_keys.erase(order_id);
  }
  window.sent(token, nullptr, order_id, OutboundWindow::Clock::now());
  return true;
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
  if (!publisher) {
    try {
      publisher = std::make_unique<Nats::PipelinedPublisher>(*connection);
    } catch (const Nats::NatsError& e) {
      failure = e.what();
      return false;
    }
  }
  if (!ensure_stream() || !ensure_bucket()) return false;
  mirror.reset(feed.board()->snapshot());
  // Every key is written below; what was due is included.
  dirty.clear();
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
  bucket_keys.clear();
  for (const auto& entry : mirror.orders()) bucket_keys.insert(entry.first);
  relevel = false;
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

