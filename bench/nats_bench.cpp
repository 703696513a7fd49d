// nats_bench: what the NATS bridge costs and what it buys, in one run.
//   - the updater's round trip against a server without the bridge and one
//     with it (same machine, same moment, rounds taken in turn);
//   - the bridge's sustained rate into JetStream at 1/4/16/64 updaters at
//     full speed, and the events stream's count against the changes made,
//     beside a direct asynchronous JetStream publish of the same messages
//     (same headers, same bodies, the bridge's window) by one client;
//   - the end-to-end latency at 200 changes/s, from the updater's request
//     to a core NATS subscriber of "<prefix>.events", beside a direct
//     synchronous JetStream publish of the same message to a subscriber;
//   - the fan-out of new orders to N receivers: N TCP displays of the
//     bridged server, then N NATS subscribers of its "<prefix>.events",
//     paced (latency from the request to the last receiver) and at full
//     speed (deliveries per second).
// --parts picks some of these (rtt,bridge,fanout); --fanout-rounds N
// alternates the fan-out's TCP and NATS runs N times (3) and gives medians;
// --latency-rounds N does the same for the end-to-end latency's direct and
// bridged runs.
// Both servers and nats-server are started by scripts/bench.

#include <nats/nats.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "display_pool.h"
#include "exceptions.h"
#include "jetstream/connection.h"
#include "stats.h"
#include "wire/codec.h"
#include "wire/order_text.h"

namespace {

using Arrival = std::pair<int, std::int64_t>;  // order id, when it arrived

struct Options {
  std::string bridged_port;
  std::string plain_port;
  std::string nats_url;
  std::string prefix = "orderboard";
  std::string credentials;  // user/password
  std::vector<int> receivers = {100, 1000};
  std::vector<int> updaters = {1, 4, 16, 64};
  long rtt_requests = 20000;
  long rate_requests = 200000;     // per updater count
  long direct_messages = 300000;
  // The fan-out's TCP and NATS runs alternate this many times at each
  // count: the machine's load moves between runs, the medians less.
  int fanout_rounds = 3;
  // The same for the end-to-end latency's direct and bridged runs.
  int latency_rounds = 3;
  // Which parts run: rtt, bridge (rate and latency), fanout.
  std::vector<std::string> parts = {"rtt", "bridge", "fanout"};
};

// One updater connection and its request loop.
class Updater {
 public:
  explicit Updater(const Endpoint& endpoint)
      : fd_(connect_and_login(endpoint, ClientMode::UPDATER)) {}

  // Sends line and waits for the reply; returns its text.
  std::string request(const std::string& line) {
    Message message;
    Wire::decode(line, message);
    send_message(fd_.get(), message);
    return receive_message(fd_.get()).get_text();
  }

  // A one-item order; returns its id.
  int create() {
    const std::string reply = request("ORDER_NEW|1,NEW,1:1:NEW:bench:1");
    return std::atoi(reply.c_str() + reply.rfind(' ') + 1);
  }

  // Takes an order of create() to DELIVERED.
  void finish(int id) {
    const std::string order = std::to_string(id);
    request("ITEM_UPDATE|" + order + "|1|IN_PROGRESS");
    request("ITEM_UPDATE|" + order + "|1|DONE");
    request("ORDER_UPDATE|" + order + "|DELIVERED");
  }

 private:
  UniqueFd fd_;
};

// Round trips of whole order cycles (create, two item steps, delivery).
void cycle_round(Updater& updater, long requests, Samples& samples) {
  for (long done = 0; done < requests; done += 4) {
    std::int64_t start = now_ns();
    const int id = updater.create();
    samples.add(now_ns() - start);
    const std::string order = std::to_string(id);
    for (const std::string& line : {"ITEM_UPDATE|" + order + "|1|IN_PROGRESS",
                                    "ITEM_UPDATE|" + order + "|1|DONE",
                                    "ORDER_UPDATE|" + order + "|DELIVERED"}) {
      start = now_ns();
      updater.request(line);
      samples.add(now_ns() - start);
    }
  }
}

void print_row(const std::string& figure, const std::string& value) {
  std::printf("| %s | %s |\n", figure.c_str(), value.c_str());
}

std::string ratio(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string us(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value < 100 ? "%.1f" : "%.0f", value);
  return text;
}

void measure_rtt(const Options& o) {
  Endpoint plain{"127.0.0.1", o.plain_port, o.credentials};
  Endpoint bridged{"127.0.0.1", o.bridged_port, o.credentials};
  Updater without(plain), with(bridged);
  Samples a, b;
  // Warm both up, then alternate rounds so that drift hits both alike.
  Samples ignored;
  cycle_round(without, 400, ignored);
  cycle_round(with, 400, ignored);
  const long rounds = 10;
  for (long r = 0; r < rounds; ++r) {
    cycle_round(without, o.rtt_requests / rounds, a);
    cycle_round(with, o.rtt_requests / rounds, b);
  }
  const Summary sa = a.summarize(), sb = b.summarize();
  print_row("updater round trip without the bridge, p50 / p99",
            us(sa.p50_us) + " / " + us(sa.p99_us) + " us");
  print_row("updater round trip with the bridge, p50 / p99 (x without)",
            us(sb.p50_us) + " / " + us(sb.p99_us) + " us (" + ratio(sb.p50_us / sa.p50_us) + " / " +
                ratio(sb.p99_us / sa.p99_us) + ")");
}

// Arrivals per receiver, each list written by one thread at a time.
struct Arrivals {
  explicit Arrivals(std::size_t receivers) : lists(receivers) {
    for (auto& list : lists) list.reserve(8192);
  }
  std::vector<std::vector<Arrival>> lists;
  std::atomic<long> total{0};
  std::atomic<long> messages{0};  // of any kind
};

class TcpSink : public DisplaySink {
 public:
  explicit TcpSink(Arrivals& arrivals) : arrivals_(arrivals) {}
  void on_frame(std::size_t index, const std::string& line, std::int64_t received_ns) override {
    if (line.compare(0, 11, "DISP_ORDER|") != 0) return;
    arrivals_.lists[index].emplace_back(std::atoi(line.c_str() + 11), received_ns);
    arrivals_.total.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  Arrivals& arrivals_;
};

struct NatsReceiver {
  Arrivals* arrivals = nullptr;
  std::size_t index = 0;
};

void on_nats_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const std::int64_t at = now_ns();
  auto* receiver = static_cast<NatsReceiver*>(closure);
  receiver->arrivals->messages.fetch_add(1, std::memory_order_relaxed);
  const char* event = nullptr;
  if (natsMsgHeader_Get(msg, "Orderboard-Event", &event) == NATS_OK &&
      std::strcmp(event, "order") == 0) {
    const std::string body(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    const auto at_id = body.find("\"order_id\":");
    if (at_id != std::string::npos) {
      receiver->arrivals->lists[receiver->index].emplace_back(std::atoi(body.c_str() + at_id + 11),
                                                              at);
      receiver->arrivals->total.fetch_add(1, std::memory_order_relaxed);
    }
  }
  natsMsg_Destroy(msg);
}

// Sends `orders` new orders, paced at rate per second (0: at once); returns
// when each was sent, by id.
std::map<int, std::int64_t> send_orders(Updater& updater, int orders, double rate) {
  std::map<int, std::int64_t> sent;
  const std::int64_t start = now_ns();
  for (int i = 0; i < orders; ++i) {
    if (rate > 0) {
      const auto due = start + static_cast<std::int64_t>(i * 1e9 / rate);
      while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const std::int64_t at = now_ns();
    sent[updater.create()] = at;
  }
  return sent;
}

bool wait_for(const Arrivals& arrivals, long expected, double seconds) {
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(seconds * 1e9);
  while (arrivals.total.load() < expected && now_ns() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return arrivals.total.load() >= expected;
}

struct FanoutResult {
  Summary last;                  // request to the last receiver, paced
  double deliveries_per_s = 0;   // at full speed
  bool complete = true;
};

// Paced orders, then orders at full speed, each counted at every receiver;
// arrivals is cleared in between. Finishes the orders afterwards.
FanoutResult run_fanout(const Endpoint& endpoint, Arrivals& arrivals, std::size_t receivers) {
  FanoutResult result;
  Updater updater(endpoint);
  const int paced = 400, burst = 2000;
  auto sent = send_orders(updater, paced, 200);
  result.complete = wait_for(arrivals, static_cast<long>(paced * receivers), 30);
  std::map<int, std::int64_t> last;
  for (const auto& list : arrivals.lists) {
    for (const auto& [id, at] : list) last[id] = std::max(last[id], at);
  }
  Samples latency;
  for (const auto& [id, at] : sent) {
    const auto found = last.find(id);
    if (found != last.end()) latency.add(found->second - at);
  }
  result.last = latency.summarize();
  std::vector<int> to_finish;
  for (const auto& entry : sent) to_finish.push_back(entry.first);

  for (auto& list : arrivals.lists) list.clear();
  arrivals.total = 0;
  const std::int64_t start = now_ns();
  sent = send_orders(updater, burst, 0);
  result.complete = wait_for(arrivals, static_cast<long>(burst * receivers), 60) && result.complete;
  std::int64_t end = start;
  for (const auto& list : arrivals.lists) {
    for (const auto& entry : list) end = std::max(end, entry.second);
  }
  result.deliveries_per_s = static_cast<double>(arrivals.total.load()) / ((end - start) / 1e9);
  for (const auto& entry : sent) to_finish.push_back(entry.first);
  for (int id : to_finish) updater.finish(id);
  return result;
}

FanoutResult tcp_fanout(const Options& o, int count) {
  Endpoint endpoint{"127.0.0.1", o.bridged_port, o.credentials};
  Arrivals arrivals(static_cast<std::size_t>(count));
  TcpSink sink(arrivals);
  DisplayPool pool(8, sink);
  std::string failure;
  if (pool.open(endpoint, static_cast<std::size_t>(count), 16, failure) !=
      static_cast<std::size_t>(count)) {
    throw Exception("display logins failed: " + failure);
  }
  pool.start();
  return run_fanout(endpoint, arrivals, static_cast<std::size_t>(count));
}

FanoutResult nats_fanout(const Options& o, int count) {
  Endpoint endpoint{"127.0.0.1", o.bridged_port, o.credentials};
  Arrivals arrivals(static_cast<std::size_t>(count));
  std::vector<NatsReceiver> receivers(static_cast<std::size_t>(count));
  std::vector<natsConnection*> connections;
  std::vector<natsSubscription*> subscriptions;
  const std::string subject = o.prefix + ".events";
  // Deliveries from all subscriptions share the library's few threads.
  natsOptions* options = nullptr;
  natsOptions_Create(&options);
  natsOptions_SetURL(options, o.nats_url.c_str());
  natsOptions_UseGlobalMessageDelivery(options, true);
  for (int i = 0; i < count; ++i) {
    receivers[i] = NatsReceiver{&arrivals, static_cast<std::size_t>(i)};
    natsConnection* nc = nullptr;
    if (natsConnection_Connect(&nc, options) != NATS_OK) {
      throw Exception("NATS subscriber " + std::to_string(i) + " cannot connect");
    }
    connections.push_back(nc);
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, nc, subject.c_str(), on_nats_message, &receivers[i]) !=
        NATS_OK) {
      throw Exception("NATS subscription failed");
    }
    natsSubscription_SetPendingLimits(sub, -1, -1);
    subscriptions.push_back(sub);
    natsConnection_Flush(nc);
  }
  // The bridge may still be publishing what earlier phases did: start once
  // the subject has been quiet for a second.
  for (long before = -1; before != arrivals.messages.load();) {
    before = arrivals.messages.load();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (auto& list : arrivals.lists) list.clear();
  arrivals.total = 0;
  FanoutResult result = run_fanout(endpoint, arrivals, static_cast<std::size_t>(count));
  for (auto* sub : subscriptions) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  for (auto* nc : connections) natsConnection_Destroy(nc);
  natsOptions_Destroy(options);
  return result;
}


// --- the bridge's rate and latency beside direct publishing -------------------

// A plain connection of the bench's own with its JetStream context, the
// asynchronous publishes bounded as the bridge's window.
struct DirectLink {
  explicit DirectLink(const std::string& url, std::int64_t window = 1024) {
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    const natsStatus status = natsConnection_Connect(&nc, options);
    natsOptions_Destroy(options);
    if (status != NATS_OK) throw Exception("bench NATS connection failed");
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.PublishAsync.MaxPending = window;
    if (natsConnection_JetStream(&js, nc, &js_options) != NATS_OK) {
      throw Exception("bench JetStream context failed");
    }
  }
  ~DirectLink() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  DirectLink(const DirectLink&) = delete;
  DirectLink& operator=(const DirectLink&) = delete;

  // Messages in the stream now, or (last) its last sequence number: for a
  // bucket, how many writes it has had. 0 when it cannot be read.
  std::uint64_t count(const std::string& stream, bool last = false) const {
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) != NATS_OK) return 0;
    const std::uint64_t n = last ? info->State.LastSeq : info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return n;
  }

  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
};

// One event as the bridge sent it: its name and body.
struct SampleEvent {
  std::string name;
  std::string body;
};

// The last n events of the bridge's stream, for messages of the same size.
std::vector<SampleEvent> sample_events(DirectLink& link, const std::string& stream, int n) {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, link.js, stream.c_str(), nullptr, nullptr) != NATS_OK) {
    throw Exception("no stream " + stream);
  }
  const std::uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  std::vector<SampleEvent> out;
  for (std::uint64_t seq = last > static_cast<std::uint64_t>(n) ? last - n + 1 : 1; seq <= last;
       ++seq) {
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, link.js, stream.c_str(), seq, nullptr, nullptr) != NATS_OK) continue;
    const char* name = "";
    natsMsgHeader_Get(msg, "Orderboard-Event", &name);
    out.push_back({name, std::string(natsMsg_GetData(msg),
                                     static_cast<std::size_t>(natsMsg_GetDataLength(msg)))});
    natsMsg_Destroy(msg);
  }
  if (out.empty()) throw Exception("the bridge's stream is empty");
  return out;
}

const char* const kDirectStream = "bench_direct";
const char* const kDirectSubject = "bench.direct";

void add_direct_stream(DirectLink& link) {
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subjects[] = {kDirectSubject};
  config.Name = kDirectStream;
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  js_DeleteStream(link.js, kDirectStream, nullptr, nullptr);
  jsStreamInfo* info = nullptr;
  if (js_AddStream(&info, link.js, &config, nullptr, nullptr) != NATS_OK) {
    throw Exception("cannot make the stream " + std::string(kDirectStream));
  }
  jsStreamInfo_Destroy(info);
}

natsMsg* direct_message(const SampleEvent& event, long number) {
  natsMsg* msg = nullptr;
  natsMsg_Create(&msg, kDirectSubject, nullptr, event.body.data(),
                 static_cast<int>(event.body.size()));
  const std::string sequence = std::to_string(number);
  natsMsgHeader_Set(msg, "Orderboard-Event", event.name.c_str());
  natsMsgHeader_Set(msg, "Orderboard-Sequence", sequence.c_str());
  natsMsgHeader_Set(msg, "Nats-Msg-Id", ("direct-" + sequence).c_str());
  return msg;
}

// Messages per second that one client publishes asynchronously into a
// stream of its own, from the first publish to the last acknowledgement.
double direct_async_rate(const Options& o, const std::vector<SampleEvent>& events, long count) {
  DirectLink link(o.nats_url);
  add_direct_stream(link);
  const std::int64_t start = now_ns();
  for (long i = 0; i < count; ++i) {
    natsMsg* msg = direct_message(events[static_cast<std::size_t>(i) % events.size()], i + 1);
    if (js_PublishMsgAsync(link.js, &msg, nullptr) != NATS_OK) {
      natsMsg_Destroy(msg);
      throw Exception("direct asynchronous publish failed");
    }
  }
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = 60000;
  if (js_PublishAsyncComplete(link.js, &wait) != NATS_OK) {
    throw Exception("direct asynchronous publishes were not all acknowledged");
  }
  const double seconds = (now_ns() - start) / 1e9;
  const std::uint64_t stored = link.count(kDirectStream);
  js_DeleteStream(link.js, kDirectStream, nullptr, nullptr);
  if (stored != static_cast<std::uint64_t>(count)) throw Exception("direct publishes missing");
  return count / seconds;
}

struct BridgeRate {
  long changes = 0;             // made by the updaters
  std::uint64_t in_stream = 0;  // events that reached the stream for them
  std::uint64_t key_writes = 0; // puts and deletes the bucket had meanwhile
  double made_per_s = 0;        // while the updaters ran
  double carried_per_s = 0;     // from the first request to the last event stored
};

// updaters connections doing order cycles (4 requests, 6 changes) at full
// speed, requests in all; then the stream is watched until it holds an
// event per change or stops growing for 3 s.
BridgeRate bridge_rate(const Options& o, int updaters, long requests) {
  DirectLink link(o.nats_url);
  const std::string stream = o.prefix + "_events";
  // What earlier phases made must all be in first: the count holds still
  // for a second.
  std::uint64_t before = link.count(stream);
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = link.count(stream);
    still = now == before ? still + 1 : 0;
    before = now;
  }
  const std::string bucket = "KV_" + o.prefix + "_orders";
  const std::uint64_t writes_before = link.count(bucket, true);
  Endpoint endpoint{"127.0.0.1", o.bridged_port, o.credentials};
  std::vector<std::unique_ptr<Updater>> connections;
  for (int i = 0; i < updaters; ++i) connections.push_back(std::make_unique<Updater>(endpoint));
  const long cycles = std::max(1L, requests / 4 / updaters);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& connection : connections) {
    threads.emplace_back([&, updater = connection.get()] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (long c = 0; c < cycles; ++c) updater->finish(updater->create());
    });
  }
  while (ready.load() < updaters) std::this_thread::yield();
  const std::int64_t start = now_ns();
  go = true;
  for (auto& thread : threads) thread.join();
  const std::int64_t made = now_ns();
  BridgeRate result;
  result.changes = cycles * updaters * 6;
  result.made_per_s = result.changes / ((made - start) / 1e9);
  std::uint64_t seen = 0;
  std::int64_t last_growth = made;
  while (seen < static_cast<std::uint64_t>(result.changes) && now_ns() - last_growth < 3000000000LL) {
    const std::uint64_t n = link.count(stream) - before;
    if (n != seen) {
      seen = n;
      last_growth = now_ns();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.in_stream = seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last key writes
  result.key_writes = link.count(bucket, true) - writes_before;
  result.carried_per_s = seen / ((last_growth - start) / 1e9);
  return result;
}

struct Delivery {
  std::mutex mutex;
  std::map<std::string, std::int64_t> arrived;  // by a key the sender knows
};

void on_latency_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const std::int64_t at = now_ns();
  auto* delivery = static_cast<Delivery*>(closure);
  const std::string body(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  const char* sequence = "";
  natsMsgHeader_Get(msg, "Orderboard-Sequence", &sequence);
  const char* event = "";
  natsMsgHeader_Get(msg, "Orderboard-Event", &event);
  std::string key;
  if (std::strcmp(natsMsg_GetSubject(msg), kDirectSubject) == 0) {
    key = sequence;
  } else if (std::strcmp(event, "order") == 0) {
    const auto at_id = body.find("\"order_id\":");
    if (at_id != std::string::npos) key = std::to_string(std::atoi(body.c_str() + at_id + 11));
  }
  if (!key.empty()) {
    std::lock_guard<std::mutex> guard(delivery->mutex);
    delivery->arrived.emplace(key, at);
  }
  natsMsg_Destroy(msg);
}

// A core subscriber of subject on its own connection.
struct Subscriber {
  Subscriber(const std::string& url, const std::string& subject) : link(url) {
    if (natsConnection_Subscribe(&sub, link.nc, subject.c_str(), on_latency_message, &delivery) !=
        NATS_OK) {
      throw Exception("subscription to " + subject + " failed");
    }
    natsConnection_Flush(link.nc);
  }
  ~Subscriber() { natsSubscription_Destroy(sub); }
  DirectLink link;
  natsSubscription* sub = nullptr;
  Delivery delivery;
};

Summary latencies(Delivery& delivery, const std::map<std::string, std::int64_t>& sent) {
  const std::int64_t deadline = now_ns() + 10000000000LL;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(delivery.mutex);
      if (delivery.arrived.size() >= sent.size() || now_ns() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Samples samples;
  std::lock_guard<std::mutex> guard(delivery.mutex);
  for (const auto& [key, at] : sent) {
    const auto found = delivery.arrived.find(key);
    if (found != delivery.arrived.end()) samples.add(found->second - at);
  }
  if (samples.size() != sent.size()) throw Exception("latency: deliveries missing");
  return samples.summarize();
}

constexpr int kPacedChanges = 1000;
constexpr double kPacedRate = 200;

// New orders at 200/s: from the request to the subscriber's delivery.
Summary bridge_latency(const Options& o) {
  Subscriber subscriber(o.nats_url, o.prefix + ".events");
  Updater updater(Endpoint{"127.0.0.1", o.bridged_port, o.credentials});
  std::map<std::string, std::int64_t> sent;
  for (const auto& [id, at] : send_orders(updater, kPacedChanges, kPacedRate)) {
    sent[std::to_string(id)] = at;
  }
  const Summary summary = latencies(subscriber.delivery, sent);
  for (const auto& entry : sent) updater.finish(std::atoi(entry.first.c_str()));
  return summary;
}

// The same rate of synchronous JetStream publishes of a new order's event.
Summary direct_latency(const Options& o, const SampleEvent& order_event) {
  Subscriber subscriber(o.nats_url, kDirectSubject);
  DirectLink link(o.nats_url);
  add_direct_stream(link);
  std::map<std::string, std::int64_t> sent;
  const std::int64_t start = now_ns();
  for (int i = 0; i < kPacedChanges; ++i) {
    const auto due = start + static_cast<std::int64_t>(i * 1e9 / kPacedRate);
    while (now_ns() < due) std::this_thread::sleep_for(std::chrono::microseconds(50));
    natsMsg* msg = direct_message(order_event, i + 1);
    const std::int64_t at = now_ns();
    jsPubAck* ack = nullptr;
    const natsStatus status = js_PublishMsg(&ack, link.js, msg, nullptr, nullptr);
    natsMsg_Destroy(msg);
    if (ack) jsPubAck_Destroy(ack);
    if (status != NATS_OK) throw Exception("direct synchronous publish failed");
    sent[std::to_string(i + 1)] = at;
  }
  const Summary summary = latencies(subscriber.delivery, sent);
  js_DeleteStream(link.js, kDirectStream, nullptr, nullptr);
  return summary;
}

std::string thousands(double value) {
  std::string digits = std::to_string(static_cast<long>(value));
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "a, b, c" of the rounds' ratios.
std::string round_ratios(const std::vector<double>& ratios) {
  std::string text;
  for (double r : ratios) text += (text.empty() ? "" : ", ") + ratio(r);
  return text;
}

void measure_bridge(const Options& o) {
  std::vector<BridgeRate> rates;
  for (int updaters : o.updaters) rates.push_back(bridge_rate(o, updaters, o.rate_requests));
  DirectLink link(o.nats_url);
  const auto events = sample_events(link, o.prefix + "_events", 6);
  const double direct = direct_async_rate(o, events, o.direct_messages);
  print_row("direct asynchronous JetStream publish, one client, window 1024",
            thousands(direct) + " messages/s");
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const BridgeRate& r = rates[i];
    const long missing = r.changes - static_cast<long>(r.in_stream);
    print_row("bridge at " + std::to_string(o.updaters[i]) + " updaters: changes made / in the stream",
              thousands(r.changes) + " / " + thousands(static_cast<double>(r.in_stream)) +
                  (missing == 0 ? " (none missing)" : " (" + std::to_string(missing) + " MISSING)"));
    print_row("bridge at " + std::to_string(o.updaters[i]) +
                  " updaters: made / carried into JetStream (x direct per change)",
              thousands(r.made_per_s) + " / " + thousands(r.carried_per_s) + " changes/s (" +
                  ratio(r.carried_per_s / direct) + "x), " +
                  ratio(static_cast<double>(r.key_writes) / r.changes) + " key writes per change");
  }
  SampleEvent order_event = events.front();
  for (const auto& event : events) {
    if (event.name == "order") order_event = event;
  }
  // Direct and bridged in turns: the machine's load moves between runs,
  // the medians and the ratios of the same rounds less.
  std::vector<double> direct_p50, direct_p99, bridged_p50, bridged_p99, ratios;
  for (int round = 0; round < std::max(1, o.latency_rounds); ++round) {
    const Summary direct_paced = direct_latency(o, order_event);
    const Summary bridged = bridge_latency(o);
    print_row("round " + std::to_string(round + 1) +
                  ": end to end at 200 changes/s, direct / through the bridge, p50 (x direct)",
              us(direct_paced.p50_us) + " / " + us(bridged.p50_us) + " us (" +
                  ratio(bridged.p50_us / direct_paced.p50_us) + ")");
    std::fflush(stdout);
    direct_p50.push_back(direct_paced.p50_us);
    direct_p99.push_back(direct_paced.p99_us);
    bridged_p50.push_back(bridged.p50_us);
    bridged_p99.push_back(bridged.p99_us);
    ratios.push_back(bridged.p50_us / direct_paced.p50_us);
  }
  print_row("end to end at 200 changes/s, direct synchronous publish to a subscriber, p50 / p99, "
            "medians",
            us(median(direct_p50)) + " / " + us(median(direct_p99)) + " us");
  print_row("end to end at 200 changes/s, updater through the bridge to a subscriber, p50 / p99, "
            "medians (x direct)",
            us(median(bridged_p50)) + " / " + us(median(bridged_p99)) + " us (" +
                ratio(median(bridged_p50) / median(direct_p50)) + " / " +
                ratio(median(bridged_p99) / median(direct_p99)) + "; p50 rounds " +
                round_ratios(ratios) + ")");
}

void print_fanout(const std::string& kind, int count, const FanoutResult& r) {
  print_row(kind + " to " + std::to_string(count) + ": last receiver p50 / p99 at 200 orders/s",
            us(r.last.p50_us) + " / " + us(r.last.p99_us) + " us" +
                (r.complete ? "" : " (INCOMPLETE: deliveries missing)"));
  print_row(kind + " to " + std::to_string(count) + ": deliveries/s at full speed",
            std::to_string(static_cast<long>(r.deliveries_per_s)));
}

// TCP displays and NATS subscribers taking turns, then the medians and the
// ratios of the same rounds.
void measure_fanout(const Options& o, int count) {
  std::vector<double> tcp_rate, nats_rate, tcp_last, nats_last, ratios;
  for (int round = 0; round < std::max(1, o.fanout_rounds); ++round) {
    const FanoutResult tcp = tcp_fanout(o, count);
    print_fanout("round " + std::to_string(round + 1) + ": TCP displays", count, tcp);
    const FanoutResult nats = nats_fanout(o, count);
    print_fanout("round " + std::to_string(round + 1) + ": NATS subscribers", count, nats);
    std::fflush(stdout);
    tcp_rate.push_back(tcp.deliveries_per_s);
    nats_rate.push_back(nats.deliveries_per_s);
    tcp_last.push_back(tcp.last.p50_us);
    nats_last.push_back(nats.last.p50_us);
    ratios.push_back(nats.deliveries_per_s > 0 ? tcp.deliveries_per_s / nats.deliveries_per_s : 0);
  }
  const std::string to = " to " + std::to_string(count);
  print_row("TCP displays / NATS subscribers" + to + ": last receiver p50 at 200 orders/s, medians",
            us(median(tcp_last)) + " / " + us(median(nats_last)) + " us");
  print_row("TCP displays / NATS subscribers" + to + ": deliveries/s at full speed, medians (x NATS)",
            thousands(median(tcp_rate)) + " / " + thousands(median(nats_rate)) + " (" +
                ratio(median(tcp_rate) / median(nats_rate)) + "x; rounds " +
                round_ratios(ratios) + ")");
}

bool wanted(const Options& o, const std::string& part) {
  return std::find(o.parts.begin(), o.parts.end(), part) != o.parts.end();
}

// "a,b" -> {"a", "b"}.
std::vector<std::string> words(const std::string& value) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= value.size();) {
    std::size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    if (comma > at) out.push_back(value.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// "1,4,16" -> {1, 4, 16}.
std::vector<int> numbers(const std::string& value) {
  std::vector<int> out;
  for (std::size_t at = 0; at < value.size();) {
    std::size_t comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    out.push_back(std::atoi(value.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return out;
}

std::string read_password(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string user = "bench", password_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--bridged-port") o.bridged_port = value;
    else if (name == "--plain-port") o.plain_port = value;
    else if (name == "--nats") o.nats_url = value;
    else if (name == "--prefix") o.prefix = value;
    else if (name == "--user") user = value;
    else if (name == "--password-file") password_file = value;
    else if (name == "--requests") o.rtt_requests = std::atol(value.c_str());
    else if (name == "--receivers") o.receivers = numbers(value);
    else if (name == "--updaters") o.updaters = numbers(value);
    else if (name == "--rate-requests") o.rate_requests = std::atol(value.c_str());
    else if (name == "--fanout-rounds") o.fanout_rounds = std::atoi(value.c_str());
    else if (name == "--latency-rounds") o.latency_rounds = std::atoi(value.c_str());
    else if (name == "--parts") o.parts = words(value);
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  if (o.bridged_port.empty() || o.plain_port.empty() || o.nats_url.empty() ||
      password_file.empty()) {
    std::cerr << "usage: nats_bench --bridged-port P --plain-port Q --nats URL [--prefix X]"
                 " [--user U] --password-file F [--requests N] [--receivers 100,1000]"
                 " [--updaters 1,4,16,64] [--rate-requests N] [--fanout-rounds N]"
                 " [--latency-rounds N] [--parts rtt,bridge,fanout]\n";
    return 2;
  }
  o.credentials = user + "/" + read_password(password_file);
  // A thousand displays and a thousand subscriber connections.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  nats_SetMessageDeliveryPoolSize(8);
  try {
    std::printf("| figure | measured |\n|---|---|\n");
    if (wanted(o, "rtt")) measure_rtt(o);
    if (wanted(o, "bridge")) measure_bridge(o);
    if (wanted(o, "fanout")) {
      for (int count : o.receivers) measure_fanout(o, count);
    }
  } catch (const std::exception& e) {
    std::cerr << "nats_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
