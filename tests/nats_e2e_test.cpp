// The server bridged to a real nats-server with JetStream: the bucket
// follows the table, the stream holds every change, and NATS going away
// and coming back (with or without its store) changes nothing for the
// server's own clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "jetstream/connection.h"
#include "message.h"
#include "files.h"
#include "nats_process.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"
#include "wire/codec.h"
#include "json/order_json.h"
#include "wire/order_text.h"

namespace {

using TestSupport::ChildProcess;
using TestSupport::Connection;
using TestSupport::NatsServerProcess;
using TestSupport::Seconds;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;
using TestSupport::TempDir;

using Table = std::map<int, std::string>;  // order id -> order text

// NATS restarts and reconnects take a few seconds; allow for slow builds.
bool eventually(const std::function<bool()>& condition) {
  return TestSupport::eventually(condition, Seconds(30));
}

std::string order_text(const std::shared_ptr<Order>& order) {
  std::string text;
  encode_order(order, text);
  return text;
}

// The open orders as a display that logs in now sees them: its snapshot,
// which ends where the first heartbeat comes.
Table read_table(int port) {
  Table table;
  Connection display(port);
  EXPECT_EQ(display.login("DISPLAY", "alice", "secret"), "OK|successful login");
  for (;;) {
    const auto frame = display.receive(Seconds(5));
    if (!frame || *frame == "DISP_HEARTBEAT") break;
    Message message;
    Wire::decode(*frame, message);
    table[message.get_order()->get_order_id()] = order_text(message.get_order());
  }
  return table;
}

// The bucket's orders, read over a connection of its own; nullopt while
// the bucket cannot be read (NATS away, bucket not made yet).
std::optional<Table> read_bucket(const std::string& url, const std::string& name) {
  Nats::ConnectionSettings settings;
  settings.url = url;
  std::unique_ptr<Nats::Connection> link;
  try {
    link = std::make_unique<Nats::Connection>(settings, false);
  } catch (const Nats::NatsError&) {
    return std::nullopt;
  }
  kvStore* raw = nullptr;
  if (js_KeyValue(&raw, link->jetstream(), name.c_str()) != NATS_OK) return std::nullopt;
  Nats::KvStore bucket(raw);
  kvKeysList keys{};
  const natsStatus listed = kvStore_Keys(&keys, bucket.get(), nullptr);
  if (listed == NATS_NOT_FOUND) return Table{};
  if (listed != NATS_OK) return std::nullopt;
  Table table;
  for (int i = 0; i < keys.Count; ++i) {
    kvEntry* entry = nullptr;
    if (kvStore_Get(&entry, bucket.get(), keys.Keys[i]) != NATS_OK) continue;  // deleted meanwhile
    Nats::KvEntry owned(entry);
    const auto order = order_from_json(nlohmann::json::parse(kvEntry_ValueString(entry)));
    EXPECT_EQ(std::to_string(order->get_order_id()), keys.Keys[i]);
    EXPECT_NE(order->get_created_at(), kNotReached);
    table[order->get_order_id()] = order_text(order);
  }
  kvKeysList_Destroy(&keys);
  return table;
}

struct StreamEvent {
  std::uint64_t sequence = 0;
  std::string name;
  nlohmann::json data;
};

std::vector<StreamEvent> read_stream(const std::string& url, const std::string& stream) {
  Nats::ConnectionSettings settings;
  settings.url = url;
  Nats::Connection link(settings, false);
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, link.jetstream(), stream.c_str(), nullptr, nullptr) != NATS_OK) {
    ADD_FAILURE() << "no stream " << stream;
    return {};
  }
  const std::uint64_t first = info->State.FirstSeq, last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  std::vector<StreamEvent> events;
  for (std::uint64_t seq = first; seq <= last && seq > 0; ++seq) {
    natsMsg* raw = nullptr;
    if (js_GetMsg(&raw, link.jetstream(), stream.c_str(), seq, nullptr, nullptr) != NATS_OK) {
      ADD_FAILURE() << "no message " << seq;
      continue;
    }
    Nats::Msg message(raw);
    const char* name = "";
    const char* number = "0";
    natsMsgHeader_Get(raw, "Orderboard-Event", &name);
    natsMsgHeader_Get(raw, "Orderboard-Sequence", &number);
    events.push_back(StreamEvent{std::stoull(number), name,
                                 nlohmann::json::parse(std::string(natsMsg_GetData(raw),
                                                                   natsMsg_GetDataLength(raw)))});
  }
  return events;
}

// value without its times and stations, which a TCP display never sees.
nlohmann::json without_times(nlohmann::json value) {
  for (const char* key : {"at", "created_at", "updated_at"}) value.erase(key);
  if (value.contains("items")) {
    for (auto& item : value["items"]) {
      item.erase("updated_at");
      item.erase("station");
    }
  }
  return value;
}

// The bucket's value under key as JSON, or nullopt while there is none.
std::optional<nlohmann::json> bucket_value(const std::string& url, const std::string& name,
                                           const std::string& key) {
  Nats::ConnectionSettings settings;
  settings.url = url;
  try {
    Nats::Connection link(settings, false);
    kvStore* raw = nullptr;
    if (js_KeyValue(&raw, link.jetstream(), name.c_str()) != NATS_OK) return std::nullopt;
    Nats::KvStore bucket(raw);
    kvEntry* entry = nullptr;
    if (kvStore_Get(&entry, bucket.get(), key.c_str()) != NATS_OK) return std::nullopt;
    Nats::KvEntry owned(entry);
    return nlohmann::json::parse(kvEntry_ValueString(entry));
  } catch (const Nats::NatsError&) {
    return std::nullopt;
  }
}

// Requests that create count orders from first_id on and move them along:
// every order gets an item started, every second one is finished, every
// fourth delivered. All are valid, so every one makes changes.
std::vector<std::string> workload(int first_id, int count) {
  std::vector<std::string> requests;
  for (int k = 0; k < count; ++k) {
    requests.push_back("ORDER_NEW|1,NEW,1:1:NEW:dish " + std::to_string(k) + ":1;1:2:NEW:side:2");
  }
  for (int k = 0; k < count; ++k) {
    const std::string id = std::to_string(first_id + k);
    requests.push_back("ITEM_UPDATE|" + id + "|1|IN_PROGRESS");
    if (k % 2 != 0) continue;
    requests.push_back("ITEM_UPDATE|" + id + "|1|DONE");
    requests.push_back("ITEM_UPDATE|" + id + "|2|IN_PROGRESS");
    requests.push_back("ITEM_UPDATE|" + id + "|2|DONE");
    if (k % 4 == 0) requests.push_back("ORDER_UPDATE|" + id + "|DELIVERED");
  }
  return requests;
}

void run(Connection& updater, const std::vector<std::string>& requests) {
  for (const auto& request : requests) {
    const auto reply = updater.request(request);
    ASSERT_TRUE(reply.has_value()) << request << ": no answer";
    EXPECT_EQ(reply->rfind("OK|", 0), 0u) << request << ": " << *reply;
  }
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A nats-server and an orderboard server bridged to it.
class Site {
 public:
  explicit Site(std::vector<std::pair<std::string, std::string>> env = {},
                const std::string& prefix = "orderboard")
      : store(dir.file("store")), nats(store), prefix_(prefix) {
    nats.start();
    ServerOptions options;
    options.env = std::move(env);
    options.env.emplace_back("ORDERBOARD_NATS_URL", nats.url());
    if (prefix != "orderboard") options.env.emplace_back("ORDERBOARD_NATS_PREFIX", prefix);
    server.emplace(options);
  }

  std::optional<Table> bucket() const { return read_bucket(nats.url(), prefix_ + "_orders"); }
  std::vector<StreamEvent> stream() const { return read_stream(nats.url(), prefix_ + "_events"); }
  Table table() const { return read_table(server->port()); }
  // True once the bucket holds what the table holds.
  bool converges() const {
    const Table truth = table();
    return eventually([&] { return bucket() == truth; });
  }

  TempDir dir;
  const std::string store;
  NatsServerProcess nats;
  std::optional<ServerProcess> server;

 private:
  std::string prefix_;
};

TEST(NatsBridgeEndToEnd, BucketEqualsTheTableAndTheStreamHoldsEveryChangeOnceInOrder) {
  Site site({}, "site-1");
  ASSERT_TRUE(site.server->ready());
  // The start line tells the bridge's state, whichever it is by then.
  const std::string log = site.server->stderr_text();
  EXPECT_TRUE(log.find(", nats connecting to " + site.nats.url() + ", web off\n") !=
                  std::string::npos ||
              log.find(", nats connected to " + site.nats.url() + ", web off\n") !=
                  std::string::npos)
      << log;
  Connection display(site.server->port());
  ASSERT_EQ(display.login("DISPLAY", "alice", "secret"), "OK|successful login");
  Connection updater(site.server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  run(updater, workload(1000, 12));

  // What the TCP display saw is the registry's order of changes.
  std::vector<std::string> seen;
  while (const auto frame = display.receive(Seconds(5))) {
    if (*frame == "DISP_HEARTBEAT") break;
    seen.push_back(*frame);
  }
  ASSERT_TRUE(site.converges());
  const Table table = site.table();
  EXPECT_EQ(table.size(), 9u);  // 12 orders, 3 delivered
  std::vector<StreamEvent> events;
  ASSERT_TRUE(eventually([&] {
    events = site.stream();
    return events.size() >= seen.size();
  }));
  ASSERT_EQ(events.size(), seen.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sequence, i + 1);
    Message message;
    Wire::decode(seen[i], message);
    std::string name;
    nlohmann::json data;
    ASSERT_TRUE(change_event_json(message, kNotReached, name, data)) << seen[i];
    EXPECT_EQ(events[i].name, name) << seen[i];
    EXPECT_EQ(without_times(events[i].data), without_times(data)) << seen[i];
    const auto& time = events[i].data.contains("at") ? events[i].data["at"]
                                                     : events[i].data["created_at"];
    EXPECT_TRUE(time.is_string()) << events[i].data;
  }
}

TEST(NatsSettingsEndToEnd, ABadSettingStopsTheServerWithOneErrorLine) {
  TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  const std::string url = "nats://127.0.0.1:1";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  const std::string prefix_error =
      "Error: ORDERBOARD_NATS_PREFIX: must be 1 to 64 letters, digits, '_' or '-'\n";
  const std::string grace_error =
      "Error: ORDERBOARD_NATS_HEALTH_GRACE: must be a whole number from 1 to 3600\n";
  const Case cases[] = {
      {{{"ORDERBOARD_NATS_URL", ""}}, "Error: ORDERBOARD_NATS_URL: must not be empty\n"},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_PREFIX", "a.b"}}, prefix_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_PREFIX", "*"}}, prefix_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_PREFIX", ""}}, prefix_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_PREFIX", "site one"}},
       prefix_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_PREFIX", std::string(65, 'a')}},
       prefix_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_QUEUE", "0"}},
       "Error: ORDERBOARD_NATS_QUEUE: must be a whole number from 1 to 1000000\n"},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_WINDOW", "0"}},
       "Error: ORDERBOARD_NATS_WINDOW: must be a whole number from 1 to 65536\n"},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_WINDOW", "65537"}},
       "Error: ORDERBOARD_NATS_WINDOW: must be a whole number from 1 to 65536\n"},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_SPILL", "-1"}},
       "Error: ORDERBOARD_NATS_SPILL: must be a whole number from 0 to 100000000\n"},
      // The spill's scratch file beside the database cannot be made.
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_DATABASE", dir.file("orders.db")}},
       "Error: " + dir.file("orders.db-nats-spill") + ": File exists\n"},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_HEALTH_GRACE", "0"}}, grace_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_HEALTH_GRACE", "3601"}}, grace_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_HEALTH_GRACE", "30s"}}, grace_error},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_USER", "bridge"}},
       "Error: ORDERBOARD_NATS_USER and ORDERBOARD_NATS_PASSWORD_FILE go together\n"},
      {{{"ORDERBOARD_NATS_URL", url}, {"ORDERBOARD_NATS_KEY", dir.file("key.pem")}},
       "Error: ORDERBOARD_NATS_CERT and ORDERBOARD_NATS_KEY go together\n"},
      {{{"ORDERBOARD_NATS_URL", url},
        {"ORDERBOARD_NATS_USER", "bridge"},
        {"ORDERBOARD_NATS_PASSWORD_FILE", dir.file("missing")}},
       "Error: ORDERBOARD_NATS_PASSWORD_FILE: cannot read " + dir.file("missing") + "\n"},
  };
  ASSERT_EQ(::mkdir(dir.file("orders.db-nats-spill").c_str(), 0700), 0);
  for (const auto& c : cases) {
    TestSupport::ChildOptions options;
    options.argv = {TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())};
    options.env = c.env;
    options.env.emplace_back("ORDERBOARD_CREDENTIALS", credentials);
    ChildProcess server(options);
    EXPECT_EQ(server.wait_exit(), 1) << c.error;
    EXPECT_EQ(server.stderr_text(), c.error);
  }
}

// The events of a display's --json output, without their times and the
// connection events (which name the source).
std::vector<nlohmann::json> display_events(const std::string& output) {
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    auto event = nlohmann::json::parse(output.substr(start, end - start));
    if (event["event"] == "connected") continue;
    event.erase("time");
    events.push_back(std::move(event));
  }
  return events;
}

// The board that a display's events build, order by order; an event for
// an order not on it fails the test.
std::map<int, nlohmann::json> board_of(const std::vector<nlohmann::json>& events) {
  std::map<int, nlohmann::json> board;
  for (const auto& event : events) {
    const int id = event.at("order_id");
    if (event["event"] == "order") {
      board[id] = event;
      board[id].erase("event");
      continue;
    }
    if (board.count(id) == 0) {
      ADD_FAILURE() << "event for an order not shown: " << event;
      continue;
    }
    if (event["event"] == "order_status" && event["status"] == "DELIVERED") {
      board.erase(id);
    } else if (event["event"] == "order_status") {
      board[id]["status"] = event["status"];
    } else {
      for (auto& item : board[id]["items"]) {
        if (item["item_id"] == event["item_id"]) item["status"] = event["status"];
      }
    }
  }
  return board;
}

TEST(NatsDisplayEndToEnd, ShowsWhatATcpDisplayShowsAfterTheSameChanges) {
  Site site({}, "site-2");
  ASSERT_TRUE(site.server->ready());
  Connection updater(site.server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  run(updater, workload(1000, 6));
  ASSERT_TRUE(site.converges());
  const std::size_t open = site.table().size();

  TestSupport::ChildOptions tcp_options;
  tcp_options.argv = {TestSupport::binary_path("display"), "--json", "127.0.0.1",
                      site.server->port_text()};
  tcp_options.stdin_text = "alice\nsecret\n";
  ChildProcess tcp(tcp_options);
  ChildProcess nats({TestSupport::binary_path("display"), "--json", "--nats", site.nats.url(),
                     "--prefix", "site-2"});
  ASSERT_TRUE(eventually([&] {
    return display_events(tcp.stdout_text()).size() == open &&
           display_events(nats.stdout_text()).size() == open;
  })) << nats.stderr_text();

  // New orders, and the rest of the way for an old one.
  auto live = workload(1006, 4);
  for (const char* step : {"ITEM_UPDATE|1001|1|DONE", "ITEM_UPDATE|1001|2|IN_PROGRESS",
                           "ITEM_UPDATE|1001|2|DONE", "ORDER_UPDATE|1001|DELIVERED"}) {
    live.push_back(step);
  }
  run(updater, live);
  const std::size_t changes = 21 + 5;
  ASSERT_TRUE(eventually([&] { return display_events(tcp.stdout_text()).size() == open + changes; }));
  const auto tcp_events = display_events(tcp.stdout_text());
  // The bucket keeps each order's latest state: a watch that falls behind
  // may skip states an order passed through quickly, never the last one.
  const auto tcp_board = board_of(tcp_events);
  std::map<int, nlohmann::json> nats_board;
  EXPECT_TRUE(eventually([&] {
    nats_board = board_of(display_events(nats.stdout_text()));
    return nats_board == tcp_board;
  }));
  EXPECT_EQ(nats_board, tcp_board);
  EXPECT_EQ(tcp_board.size(), open + 4 - 2);  // four new orders, two delivered
  const auto nats_events = display_events(nats.stdout_text());
  ASSERT_GE(nats_events.size(), open);
  EXPECT_EQ(std::vector<nlohmann::json>(nats_events.begin(), nats_events.begin() + open),
            std::vector<nlohmann::json>(tcp_events.begin(), tcp_events.begin() + open));
  EXPECT_TRUE(nats.running());
  nats.kill(SIGTERM);
  EXPECT_EQ(nats.wait_exit(), 0);
  EXPECT_EQ(nats.stderr_text(), "");
}

// The display takes the watch's entries in bursts (then draws): more than
// two bursts' worth in the snapshot and again live, the live ones piled up
// while the display was stopped, so that bursts fill to their end. Every
// order is shown, and every delivery (a removal from the bucket, the last
// of each order's entries) takes its order off again.
TEST(NatsDisplayEndToEnd, AppliesEveryEntryOfTheWatchAcrossBursts) {
  constexpr int kOrders = 450;
  Site site;
  ASSERT_TRUE(site.server->ready());
  Connection updater(site.server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  std::vector<std::string> create(kOrders, "ORDER_NEW|1,NEW,1:1:NEW:tea:1");
  run(updater, create);
  ASSERT_TRUE(site.converges());

  ChildProcess display({TestSupport::binary_path("display"), "--json", "--nats", site.nats.url()});
  std::map<int, nlohmann::json> board;
  EXPECT_TRUE(TestSupport::eventually([&] {
    board = board_of(display_events(display.stdout_text()));
    return board.size() == static_cast<std::size_t>(kOrders);
  }, Seconds(15))) << board.size() << " of " << kOrders << " orders shown";

  display.kill(SIGSTOP);
  std::vector<std::string> deliver;
  for (int id = 1000; id < 1000 + kOrders; ++id) {
    for (const char* step : {"|1|IN_PROGRESS", "|1|DONE"}) {
      deliver.push_back("ITEM_UPDATE|" + std::to_string(id) + step);
    }
    deliver.push_back("ORDER_UPDATE|" + std::to_string(id) + "|DELIVERED");
  }
  run(updater, deliver);
  const bool emptied = site.converges();
  display.kill(SIGCONT);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(TestSupport::eventually([&] {
    board = board_of(display_events(display.stdout_text()));
    return board.empty();
  }, Seconds(15))) << board.size() << " delivered orders still shown";
  EXPECT_TRUE(display.running());
  EXPECT_EQ(display.stderr_text(), "");
}

TEST(NatsDisplayEndToEnd, StartsOverFromANewSnapshotOnceNatsIsBack) {
  Site site;
  ASSERT_TRUE(site.server->ready());
  Connection updater(site.server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  run(updater, workload(1000, 2));
  ASSERT_TRUE(site.converges());
  ChildProcess display({TestSupport::binary_path("display"), "--json", "--nats", site.nats.url()});
  ASSERT_TRUE(display.wait_for_stdout("\"order_id\":1001", Seconds(30)));

  site.nats.stop();
  EXPECT_TRUE(display.wait_for_stderr("Error: connection to NATS lost", Seconds(30)));
  run(updater, {"ORDER_NEW|1,NEW,1:1:NEW:while away:1"});  // 1002, while NATS is away
  ASSERT_TRUE(site.nats.start());
  // A second connected event, then the table as it is now: 1001 and 1002.
  ASSERT_TRUE(eventually([&] {
    const std::string out = display.stdout_text();
    const auto second = out.rfind("\"event\":\"connected\"");
    return count_of(out, "\"event\":\"connected\"") == 2 &&
           out.find("\"order_id\":1001", second) != std::string::npos &&
           out.find("\"order_id\":1002", second) != std::string::npos;
  })) << display.stdout_text() << display.stderr_text();
  EXPECT_EQ(count_of(display.stdout_text(), "\"order_id\":1000"), 0);  // delivered before
  EXPECT_TRUE(display.running());
}

struct OutageCase {
  const char* name;
  bool store_lost;            // NATS comes back without its store
  const char* queue;          // ORDERBOARD_NATS_QUEUE
  bool whole_stream;          // every change is in the stream afterwards
};

class NatsOutageEndToEnd : public ::testing::TestWithParam<OutageCase> {};

TEST_P(NatsOutageEndToEnd, ServerServesOnAndTheBucketConvergesOnceNatsIsBack) {
  const OutageCase& c = GetParam();
  const int http_port = TestSupport::free_port();
  Site site(std::vector<std::pair<std::string, std::string>>{
      {"ORDERBOARD_NATS_QUEUE", c.queue},
      {"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)}});
  ASSERT_TRUE(site.server->ready());
  // /healthz tells the bridge's state and stays 200: the server serves.
  const auto health_says = [&](const std::string& state) {
    return eventually([&] {
      const auto reply = TestSupport::http_get(http_port, "/healthz");
      return reply && reply->status == 200 &&
             reply->body.rfind("ok\nnats: " + state + " " + site.nats.url(), 0) == 0;
    });
  };
  EXPECT_TRUE(health_says("connected to"));
  Connection updater(site.server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  run(updater, workload(1000, 8));
  ASSERT_TRUE(site.converges()) << site.server->stderr_text();

  site.nats.stop();
  ASSERT_TRUE(site.server->wait_for_stderr("unreachable"));
  EXPECT_TRUE(health_says("unreachable at"));
  // Every request is answered while NATS is away (Connection waits 5 s).
  run(updater, workload(1008, 8));
  if (c.store_lost) std::filesystem::remove_all(site.store);
  ASSERT_TRUE(site.nats.start());
  run(updater, workload(1016, 8));

  EXPECT_TRUE(site.converges()) << site.server->stderr_text();
  const std::string log = site.server->stderr_text();
  EXPECT_EQ(count_of(log, "unreachable"), 1) << log;
  if (c.whole_stream) {
    // The bucket may be level before the backlog has all reached the stream.
    std::vector<StreamEvent> events;
    eventually([&] {
      events = site.stream();
      return events.size() >= 3u * 42;
    });
    std::vector<std::uint64_t> numbers;
    for (const auto& event : events) numbers.push_back(event.sequence);
    std::vector<std::uint64_t> expected(numbers.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(numbers.size(), 3u * 42);  // each workload of 8 orders makes 42 changes
  }
}

// With a grace of 1 s (ORDERBOARD_NATS_HEALTH_GRACE): /healthz is 200 while
// NATS is there, 503 with the bridge's state as its JSON reason once the
// bridge has been without NATS for longer, and 200 again once NATS is back.
// (The outage test above shows the default grace keeping it 200.)
TEST(NatsHealthEndToEnd, LostBridgeIsUnwellPastTheGraceAndWellOnceBack) {
  const int http_port = TestSupport::free_port();
  Site site({{"ORDERBOARD_NATS_HEALTH_GRACE", "1"},
             {"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)}});
  ASSERT_TRUE(site.server->ready());
  const std::string connected = "ok\nnats: connected to " + site.nats.url() + "\n";
  const auto well = [&] {
    return eventually([&] {
      const auto reply = TestSupport::http_get(http_port, "/healthz");
      return reply && reply->status == 200 && reply->body == connected;
    });
  };
  EXPECT_TRUE(well());

  site.nats.stop();
  std::optional<TestSupport::HttpResponse> unwell;
  ASSERT_TRUE(eventually([&] {
    unwell = TestSupport::http_get(http_port, "/healthz");
    return unwell && unwell->status == 503;
  })) << site.server->stderr_text();
  EXPECT_EQ(unwell->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(unwell->header("cache-control"), "no-store");
  const nlohmann::json body = TestSupport::json_of(unwell);
  const std::string reason = body["failing"].value("nats", "");
  EXPECT_EQ(reason.rfind("unreachable at " + site.nats.url() + ": ", 0), 0u) << body;
  EXPECT_NE(reason.find(", for "), std::string::npos) << body;
  EXPECT_EQ(body.value("error", ""), "nats: " + reason);
  EXPECT_EQ(body["failing"].size(), 1u) << body;
  EXPECT_EQ(body["notes"].value("nats", "").rfind("unreachable at ", 0), 0u) << body;

  ASSERT_TRUE(site.nats.start());
  EXPECT_TRUE(well()) << site.server->stderr_text();
}

// Changes past the window while nats-server is paused (SIGSTOP: its
// connections stay open, nothing is answered), for longer than the bridge
// waits for an answer, so that what is in flight is sent again.
struct PauseCase {
  const char* name;
  const char* queue;  // ORDERBOARD_NATS_QUEUE
  bool database;      // the events that do not fit wait in it
  bool skips;         // some do not fit anywhere: gap events stand for them
};

class NatsBackpressureEndToEnd : public ::testing::TestWithParam<PauseCase> {};

// Resumes a paused nats-server however the test ends.
struct Paused {
  explicit Paused(pid_t pid_) : pid(pid_) { ::kill(pid, SIGSTOP); }
  ~Paused() { resume(); }
  void resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
    pid = -1;
  }
  pid_t pid;
};

TEST_P(NatsBackpressureEndToEnd, EveryChangeReachesTheStreamOnceInOrderOrAGapSaysWhich) {
  const PauseCase& c = GetParam();
  std::vector<std::pair<std::string, std::string>> env = {{"ORDERBOARD_NATS_WINDOW", "16"},
                                                          {"ORDERBOARD_NATS_QUEUE", c.queue}};
  TempDir data;
  if (c.database) env.emplace_back("ORDERBOARD_DATABASE", data.file("orders.db"));
  Site site(env);
  ASSERT_TRUE(site.server->ready());
  Connection updater(site.server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  run(updater, workload(1000, 4));  // 21 changes
  ASSERT_TRUE(site.converges()) << site.server->stderr_text();

  Paused paused(site.nats.pid());
  // 210 changes against a window of 16; the registry answers at once.
  run(updater, workload(1004, 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  paused.resume();
  run(updater, workload(1044, 4));  // and 21 more once it is back
  const std::uint64_t total = 21 + 210 + 21;

  EXPECT_TRUE(site.converges()) << site.server->stderr_text();
  // Every number once, in order: an event's own, or within a gap event.
  std::vector<StreamEvent> events;
  std::vector<std::uint64_t> covered;
  std::size_t gaps = 0;
  eventually([&] {
    events = site.stream();
    covered.clear();
    gaps = 0;
    for (const auto& event : events) {
      if (event.name != "gap") {
        covered.push_back(event.sequence);
        continue;
      }
      ++gaps;
      const std::uint64_t first = event.data.at("first"), last = event.data.at("last");
      EXPECT_EQ(event.sequence, last) << event.data;
      EXPECT_EQ(event.data.at("count"), last - first + 1) << event.data;
      for (std::uint64_t n = first; n <= last; ++n) covered.push_back(n);
    }
    return covered.size() >= total;
  });
  std::vector<std::uint64_t> expected(total);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(covered, expected);
  const std::string log = site.server->stderr_text();
  if (c.skips) {
    EXPECT_GE(gaps, 1u);
    // One line per spell of overload, not per change.
    EXPECT_GE(count_of(log, "outbound queue full"), 1) << log;
    EXPECT_LE(count_of(log, "outbound queue full"), static_cast<int>(gaps)) << log;
  } else {
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(events.size(), total);
    EXPECT_EQ(count_of(log, "outbound queue full"), 0) << log;
  }
  EXPECT_EQ(count_of(log, "unreachable"), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, NatsBackpressureEndToEnd,
    ::testing::Values(PauseCase{"queue_holds_them", "10000", false, false},
                      PauseCase{"spilled_to_the_database", "64", true, false},
                      PauseCase{"skipped_past_the_queue", "8", false, true}),
    [](const ::testing::TestParamInfo<PauseCase>& param) { return std::string(param.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Outages, NatsOutageEndToEnd,
    ::testing::Values(OutageCase{"store_kept", false, "10000", true},
                      OutageCase{"store_lost", true, "10000", false},
                      OutageCase{"queue_overflows", false, "4", false}),
    [](const ::testing::TestParamInfo<OutageCase>& param) { return std::string(param.param.name); });

// What a point-of-sale sent is in the bucket as GET shows it: notes,
// stations and the order's details, texts as they were sent.
TEST(NatsBridgeEndToEnd, TheBucketCarriesEveryFieldOfAPointOfSaleOrder) {
  TempDir dir;
  NatsServerProcess nats(dir.file("nats"));
  ASSERT_TRUE(nats.start());
  TestSupport::WebServer web({{"ORDERBOARD_NATS_URL", nats.url()}});
  ASSERT_TRUE(web.ready());
  const auto created = web.post("/api/orders", R"({
    "items": [{"item_id": 1, "description": "Burger, no onions", "quantity": 1,
               "notes": ["extra: cheese"], "station": "grill"},
              {"item_id": 2, "description": "Cola", "quantity": 2}],
    "customer": "Ann", "table": "12", "type": "takeout", "source": "web",
    "note": "ring twice", "priority": "rush"})");
  ASSERT_TRUE(created && created->status == 201);
  const nlohmann::json order = TestSupport::json_of(TestSupport::http_get(web.http_port(), "/api/orders/1000"));
  ASSERT_EQ(order["items"][1]["station"], "kitchen");
  std::optional<nlohmann::json> value;
  EXPECT_TRUE(eventually([&] {
    value = bucket_value(nats.url(), "orderboard_orders", "1000");
    return value.has_value();
  }));
  EXPECT_EQ(value, order);
}

}  // namespace

namespace {

// A POST with alice's Basic credentials; its status, 0 without an answer.
int post(int http_port, const std::string& target, const std::string& body) {
  TestSupport::HttpConnection c(http_port);
  if (!c.send_request("POST", target,
                      {{"Authorization", TestSupport::basic_authorization("alice", "secret")},
                       {"Content-Type", "application/json"}},
                      body)) {
    return 0;
  }
  const auto response = c.read_response();
  return response ? response->status : 0;
}

// The bucket follows corrections, recalls and voids as the board does, and
// the stream carries them as their own events.
TEST(NatsBridgeEndToEnd, CorrectionsRecallsAndVoidsReachTheBucketAndTheStream) {
  const int http_port = TestSupport::free_port();
  Site site({{"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)}});
  ASSERT_TRUE(site.server->ready());
  Connection updater(site.server->port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  run(updater, {"ORDER_NEW|1,NEW,1:1:NEW:soup:1", "ORDER_NEW|1,NEW,1:1:NEW:tea:1",
                "ITEM_UPDATE|1000|1|IN_PROGRESS", "ITEM_UPDATE|1000|1|DONE"});
  ASSERT_TRUE(site.converges());
  const std::string item = "/api/orders/1000/items/1/status";
  ASSERT_EQ(post(http_port, item, R"({"status":"IN_PROGRESS","correction":true})"), 200);
  ASSERT_TRUE(site.converges());
  ASSERT_EQ(site.bucket()->at(1000), "1000,IN_PROGRESS,1000:1:IN_PROGRESS:soup:1");
  run(updater, {"ITEM_UPDATE|1000|1|DONE", "ORDER_UPDATE|1000|DELIVERED"});
  ASSERT_TRUE(site.converges());
  ASSERT_EQ(site.bucket()->count(1000), 0u);
  ASSERT_EQ(post(http_port, "/api/orders/1000/recall", ""), 200);
  ASSERT_TRUE(site.converges());
  EXPECT_EQ(site.bucket()->at(1000), "1000,DONE,1000:1:DONE:soup:1");
  ASSERT_EQ(post(http_port, "/api/orders/1001/void", R"({"reason":"no tea left"})"), 200);
  ASSERT_TRUE(site.converges());
  EXPECT_EQ(site.bucket()->count(1001), 0u);

  std::vector<StreamEvent> events;
  ASSERT_TRUE(eventually([&] {
    events = site.stream();
    return events.size() >= 13;
  }));
  std::vector<std::string> names;
  for (const auto& event : events) {
    names.push_back(event.name + (event.data.value("correction", false) ? " (correction)" : ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"order", "order", "item", "order_status", "item", "order_status",
                                             "item (correction)", "order_status (correction)", "item",
                                             "order_status", "order_status", "recall", "void"}));
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(events[11].data["status"], "DONE");
  EXPECT_EQ(events[12].data["reason"], "no tea left");
}

}  // namespace
