// nats_bench: what the NATS bridge costs and what it buys, in one run.
//   - the updater's round trip against a server without the bridge and one
//     with it (same machine, same moment, rounds taken in turn);
//   - the fan-out of new orders to N receivers: N TCP displays of the
//     bridged server, then N NATS subscribers of its "<prefix>.events",
//     paced (latency from the request to the last receiver) and at full
//     speed (deliveries per second).
// Both servers and nats-server are started by scripts/bench-nats.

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
  long rtt_requests = 20000;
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

void print_fanout(const std::string& kind, int count, const FanoutResult& r) {
  print_row(kind + " to " + std::to_string(count) + ": last receiver p50 / p99 at 200 orders/s",
            us(r.last.p50_us) + " / " + us(r.last.p99_us) + " us" +
                (r.complete ? "" : " (INCOMPLETE: deliveries missing)"));
  print_row(kind + " to " + std::to_string(count) + ": deliveries/s at full speed",
            std::to_string(static_cast<long>(r.deliveries_per_s)));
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
    else if (name == "--receivers") {
      o.receivers.clear();
      for (std::size_t at = 0; at < value.size();) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        o.receivers.push_back(std::atoi(value.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    }
    else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  if (o.bridged_port.empty() || o.plain_port.empty() || o.nats_url.empty() ||
      password_file.empty()) {
    std::cerr << "usage: nats_bench --bridged-port P --plain-port Q --nats URL [--prefix X]"
                 " [--user U] --password-file F [--requests N] [--receivers 100,1000]\n";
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
    measure_rtt(o);
    for (int count : o.receivers) {
      print_fanout("TCP displays", count, tcp_fanout(o, count));
      print_fanout("NATS subscribers", count, nats_fanout(o, count));
    }
  } catch (const std::exception& e) {
    std::cerr << "nats_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
