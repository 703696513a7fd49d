// The real server binary with ORDERBOARD_DATABASE: restarts after a clean
// stop and after SIGKILL, SIGKILL at random moments under load, a commit
// that fails, and the refusals at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "message.h"
#include "model/timestamp.h"
#include "store/order_store.h"
#include "store/sqlite.h"
#include "files.h"
#include "http_client.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"
#include "wire/codec.h"

namespace {

using TestSupport::ChildProcess;
using TestSupport::Connection;
using TestSupport::Seconds;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;
using TestSupport::TempDir;

ServerOptions with_database(const std::string& path) {
  ServerOptions options;
  options.env.emplace_back("ORDERBOARD_DATABASE", path);
  return options;
}

std::unique_ptr<Connection> updater(int port) {
  auto c = std::make_unique<Connection>(port);
  EXPECT_EQ(c->login("UPDATER", "alice", "secret"), "OK|successful login");
  return c;
}

// The DISP_ORDER lines a display gets at login: the snapshot, which is
// over when the first heartbeat comes.
std::vector<std::string> board_lines(int port) {
  Connection display(port);
  EXPECT_EQ(display.login("DISPLAY", "alice", "secret"), "OK|successful login");
  std::vector<std::string> lines;
  for (;;) {
    const auto line = display.receive(Seconds(10));
    if (!line || *line == "DISP_HEARTBEAT") break;
    lines.push_back(*line);
  }
  return lines;
}

// The same snapshot decoded, by order id.
std::map<int, std::shared_ptr<Order>> board(int port) {
  std::map<int, std::shared_ptr<Order>> orders;
  for (const auto& line : board_lines(port)) {
    Message message;
    Wire::decode(line, message);
    orders.emplace(message.get_order()->get_order_id(), message.get_order());
  }
  return orders;
}

int created_id(const std::optional<std::string>& reply) {
  const std::string prefix = "OK|Created order id ";
  if (!reply || reply->rfind(prefix, 0) != 0) return 0;
  return std::stoi(reply->substr(prefix.size()));
}

// Runs sql on a read-only connection of its own and returns the first
// column of its first row.
std::int64_t query(const std::string& path, const std::string& sql) {
  Sqlite::Connection db(path, SQLITE_OPEN_READONLY);
  return db.query_int(sql);
}

class StoreEndToEnd : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("orders.db"); }
  TempDir dir;
};

// A clean stop (SIGTERM) and a crash (SIGKILL) keep the same.
class StoreRecoveryEndToEnd : public StoreEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(StoreRecoveryEndToEnd, RestartShowsTheSameBoardTimesAndNextId) {
  const Timestamp start = now_timestamp();
  std::vector<std::string> before;
  {
    ServerProcess server(with_database(path()));
    ASSERT_TRUE(server.ready());
    auto c = updater(server.port());
    EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:1:NEW:soup:1;1:2:NEW:tea:2"), "OK|Created order id 1000");
    EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:5:NEW:cake:1"), "OK|Created order id 1001");
    EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:9:NEW:bread:3"), "OK|Created order id 1002");
    EXPECT_EQ(c->request("ITEM_UPDATE|1000|2|IN_PROGRESS"), "OK|successful item update");
    EXPECT_EQ(c->request("ITEM_UPDATE|1001|5|IN_PROGRESS"), "OK|successful item update");
    EXPECT_EQ(c->request("ITEM_UPDATE|1001|5|DONE"), "OK|successful item update");
    EXPECT_EQ(c->request("ITEM_UPDATE|1002|9|IN_PROGRESS"), "OK|successful item update");
    EXPECT_EQ(c->request("ITEM_UPDATE|1002|9|DONE"), "OK|successful item update");
    EXPECT_EQ(c->request("ORDER_UPDATE|1002|DELIVERED"), "OK|Order 1002 delivered");
    before = board_lines(server.port());
    server.process().kill(GetParam());
    EXPECT_NE(server.process().wait_exit(), -1);
  }
  const std::vector<std::string> want = {
      "DISP_ORDER|1000,IN_PROGRESS,1000:1:NEW:soup:1;1000:2:IN_PROGRESS:tea:2",
      "DISP_ORDER|1001,DONE,1001:5:DONE:cake:1"};
  EXPECT_EQ(before, want);

  // Every acknowledged step has its time, in the order the steps came.
  const Timestamp end = now_timestamp();
  const std::string in_run = " BETWEEN " + std::to_string(start) + " AND " + std::to_string(end);
  EXPECT_EQ(query(path(), "SELECT count(*) FROM orders WHERE created_at" + in_run), 3);
  EXPECT_EQ(query(path(), "SELECT count(*) FROM orders WHERE in_progress_at >= created_at AND "
                          "in_progress_at" + in_run),
            3);
  EXPECT_EQ(query(path(), "SELECT count(*) FROM orders WHERE done_at >= in_progress_at"), 2);
  EXPECT_EQ(query(path(), "SELECT count(*) FROM orders WHERE delivered_at >= done_at"), 1);
  EXPECT_EQ(query(path(), "SELECT count(*) FROM items WHERE in_progress_at >= new_at"), 3);
  EXPECT_EQ(query(path(), "SELECT count(*) FROM items WHERE done_at >= in_progress_at"), 2);

  ServerProcess again(with_database(path()));
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(board_lines(again.port()), want);
  auto c = updater(again.port());
  EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:1:NEW:salad:1"), "OK|Created order id 1003");
  EXPECT_EQ(c->request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
}

INSTANTIATE_TEST_SUITE_P(Signals, StoreRecoveryEndToEnd, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& param_info) {
                           return param_info.param == SIGKILL ? std::string("Killed")
                                                              : std::string("Terminated");
                         });

// What one updater of the crash test was told and what it asked for.
struct OrderLog {
  int acked[2] = {1, 1};  // item statuses acknowledged (1 NEW .. 3 DONE)
  int sent[2] = {1, 1};   // item statuses asked for, acknowledged or not
  bool delivery_sent = false;
  bool delivery_acked = false;
};

struct UpdaterLog {
  std::map<int, OrderLog> orders;
  int unacknowledged_creations = 0;
};

// The steps of an order: both items IN_PROGRESS, both DONE, delivered.
struct Step {
  int item;    // 0 or 1, or -1 for the delivery
  int status;  // 2 IN_PROGRESS, 3 DONE
};
const Step kSteps[] = {{0, 2}, {1, 2}, {0, 3}, {1, 3}, {-1, 0}};
const char* const kItemStatus[] = {"", "NEW", "IN_PROGRESS", "DONE"};

// Creates orders and takes the k-th of them k % 6 steps far, as fast as the
// replies come, until the connection breaks. acks counts the OK replies.
void run_updater(int port, UpdaterLog& log, std::atomic<int>& acks) {
  Connection c(port);
  if (c.login("UPDATER", "alice", "secret") != "OK|successful login") return;
  for (int k = 0;; ++k) {
    const auto created = c.request("ORDER_NEW|1,NEW,1:1:NEW:soup:1;1:2:NEW:tea:1");
    const int id = created_id(created);
    if (id == 0) {
      ++log.unacknowledged_creations;
      return;
    }
    ++acks;
    OrderLog& order = log.orders[id];
    for (int s = 0; s < k % 6; ++s) {
      const Step step = kSteps[s];
      std::string request;
      if (step.item < 0) {
        order.delivery_sent = true;
        request = "ORDER_UPDATE|" + std::to_string(id) + "|DELIVERED";
      } else {
        order.sent[step.item] = step.status;
        request = "ITEM_UPDATE|" + std::to_string(id) + "|" + std::to_string(step.item + 1) + "|" +
                  kItemStatus[step.status];
      }
      const auto reply = c.request(request);
      if (!reply) return;
      if (reply->rfind("OK|", 0) != 0) {
        ADD_FAILURE() << request << " refused: " << *reply;
        return;
      }
      ++acks;
      if (step.item < 0) {
        order.delivery_acked = true;
      } else {
        order.acked[step.item] = step.status;
      }
    }
  }
}

// The order status that items with these statuses give.
OrderStatus derived_status(const Order& order) {
  if (order.lowest_item_status() == ItemStatus::DONE) return OrderStatus::DONE;
  if (order.highest_item_status() != ItemStatus::NEW) return OrderStatus::IN_PROGRESS;
  return OrderStatus::NEW;
}

// After the restart, the board must be what the acknowledged changes, and
// possibly some whole unacknowledged ones, produce; orders from earlier
// rounds (carried) must be there unchanged.
void check_board(const std::map<int, std::shared_ptr<Order>>& after,
                 const std::vector<UpdaterLog>& logs, const std::map<int, std::string>& carried) {
  std::map<int, const OrderLog*> known;
  int unacknowledged = 0;
  for (const auto& log : logs) {
    unacknowledged += log.unacknowledged_creations;
    for (const auto& [id, order] : log.orders) known.emplace(id, &order);
  }
  for (const auto& [id, line] : carried) {
    const auto found = after.find(id);
    ASSERT_NE(found, after.end()) << "order " << id << " of an earlier round is gone";
    std::string now;
    Wire::encode(Message(MessageType::DISP_ORDER, found->second), now);
    EXPECT_EQ(now, line);
  }
  for (const auto& [id, log] : known) {
    const auto found = after.find(id);
    if (found == after.end()) {
      EXPECT_TRUE(log->delivery_sent) << "acknowledged order " << id << " is gone";
      continue;
    }
    EXPECT_FALSE(log->delivery_acked) << "order " << id << " came back after its delivery";
    const Order& order = *found->second;
    ASSERT_EQ(order.num_items(), 2);
    for (int i = 0; i < 2; ++i) {
      const int status = static_cast<int>(order.get_item(i)->get_status());
      EXPECT_GE(status, log->acked[i]) << "order " << id << " item " << i + 1;
      EXPECT_LE(status, log->sent[i]) << "order " << id << " item " << i + 1;
    }
    EXPECT_EQ(order.get_status(), derived_status(order)) << "order " << id;
  }
  // An order whose creation was committed but not acknowledged: at most one
  // per updater, untouched.
  int unknown = 0;
  for (const auto& [id, order] : after) {
    if (known.count(id) != 0 || carried.count(id) != 0) continue;
    ++unknown;
    EXPECT_EQ(order->get_status(), OrderStatus::NEW) << "unknown order " << id;
    EXPECT_EQ(order->highest_item_status(), ItemStatus::NEW) << "unknown order " << id;
  }
  EXPECT_LE(unknown, unacknowledged);
}

TEST_F(StoreEndToEnd, KilledAtRandomMomentsUnderLoadLosesNoAcknowledgedChange) {
  constexpr int kRounds = 4, kUpdaters = 4;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::map<int, std::string> carried;  // open orders found after earlier restarts
  int highest_id = 999;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess server(with_database(path()));
    ASSERT_TRUE(server.ready());
    std::vector<UpdaterLog> logs(kUpdaters);
    std::atomic<int> acks{0};
    std::vector<std::thread> updaters;
    for (auto& log : logs) {
      updaters.emplace_back([&, port = server.port()] { run_updater(port, log, acks); });
    }
    // The moment: after a random number of acknowledged requests, so that
    // it falls anywhere in the work however fast the machine is.
    const int moment = std::uniform_int_distribution<int>(5, 400)(random);
    for (int i = 0; i < 30000 && acks < moment; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.process().kill(SIGKILL);
    EXPECT_EQ(server.process().wait_exit(), 128 + SIGKILL);
    for (auto& t : updaters) t.join();

    int lowest_new = INT32_MAX;
    for (const auto& log : logs) {
      for (const auto& entry : log.orders) lowest_new = std::min(lowest_new, entry.first);
    }
    EXPECT_GT(lowest_new, highest_id) << "an id was handed out again";

    ServerProcess again(with_database(path()));
    ASSERT_TRUE(again.ready());
    const auto after = board(again.port());
    check_board(after, logs, carried);
    carried.clear();
    for (const auto& [id, order] : after) {
      std::string line;
      Wire::encode(Message(MessageType::DISP_ORDER, order), line);
      carried.emplace(id, line);
      highest_id = std::max(highest_id, id);
    }
    for (const auto& log : logs) {
      for (const auto& entry : log.orders) highest_id = std::max(highest_id, entry.first);
    }
  }
  ServerProcess last(with_database(path()));
  ASSERT_TRUE(last.ready());
  EXPECT_GT(created_id(updater(last.port())->request("ORDER_NEW|1,NEW,1:1:NEW:a:1")), highest_id);
}

// The file-size limit (prlimit --fsize) makes a commit fail: the server
// writes its one error line and exits 1, the request that needed the
// commit gets no reply, and a restart has every acknowledged order.
TEST_F(StoreEndToEnd, FailedCommitStopsTheServerWithoutAnOk) {
  const std::string description(2000, 'x');
  std::vector<int> acknowledged;
  {
    ServerOptions options = with_database(path());
    options.prefix = {"prlimit", "--fsize=262144"};
    ServerProcess server(options);
    ASSERT_TRUE(server.ready());
    auto c = updater(server.port());
    for (int i = 0; i < 500; ++i) {
      const auto reply = c->request("ORDER_NEW|1,NEW,1:1:NEW:" + description + ":1");
      if (!reply) break;
      ASSERT_EQ(created_id(reply), 1000 + i) << *reply;
      acknowledged.push_back(1000 + i);
    }
    EXPECT_EQ(server.process().wait_exit(), 1);
    // Besides the start line and the audit line of the updater's login, the
    // one error line.
    std::string err;
    std::istringstream lines(TestSupport::without_start_notes(server.stderr_text()));
    for (std::string line; std::getline(lines, line);) {
      if (!TestSupport::is_audit_line(line)) err += line + "\n";
    }
    EXPECT_EQ(err.rfind("Error: order store: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  ASSERT_FALSE(acknowledged.empty());
  ServerProcess again(with_database(path()));
  ASSERT_TRUE(again.ready());
  std::vector<int> restored;
  for (const auto& entry : board(again.port())) restored.push_back(entry.first);
  EXPECT_EQ(restored, acknowledged);
  const int next = static_cast<int>(1000 + acknowledged.size());
  EXPECT_EQ(created_id(updater(again.port())->request("ORDER_NEW|1,NEW,1:1:NEW:a:1")), next);
}

// SQLite's online backup (what `sqlite3 FILE ".backup COPY"` runs), taken
// while the server runs and goes on taking orders; the copy starts a server
// with the board as it was at the backup.
void backup(const std::string& from, const std::string& to) {
  sqlite3* target = nullptr;
  ASSERT_EQ(sqlite3_open(to.c_str(), &target), SQLITE_OK);
  sqlite3* source_handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(from.c_str(), &source_handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_backup* copy = sqlite3_backup_init(target, "main", source_handle, "main");
  ASSERT_NE(copy, nullptr) << sqlite3_errmsg(target);
  EXPECT_EQ(sqlite3_backup_step(copy, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(copy), SQLITE_OK);
  sqlite3_close(source_handle);
  sqlite3_close(target);
}

TEST_F(StoreEndToEnd, OnlineBackupWhileServingRestoresTheBoard) {
  const std::string copy = dir.file("copy.db");
  std::vector<std::string> at_backup;
  {
    ServerProcess server(with_database(path()));
    ASSERT_TRUE(server.ready());
    auto c = updater(server.port());
    EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:1:NEW:soup:1"), "OK|Created order id 1000");
    EXPECT_EQ(c->request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
    at_backup = board_lines(server.port());
    backup(path(), copy);
    EXPECT_EQ(c->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1001");
  }
  ASSERT_EQ(at_backup.size(), 1u);
  ServerProcess restored(with_database(copy));
  ASSERT_TRUE(restored.ready());
  EXPECT_EQ(board_lines(restored.port()), at_backup);
  EXPECT_EQ(updater(restored.port())->request("ORDER_NEW|1,NEW,1:1:NEW:pie:1"),
            "OK|Created order id 1001");
}

// A database that stops being readable under a running server, while it is
// idle (the next commit would fail and stop the server): /healthz answers
// 503 with the reason as JSON at once, and 200 again where the same file
// can be read again. The database lives in a folder of its own, data/.
struct Unreadable {
  const char* name;
  void (*spoil)(const std::string& data, const std::string& database);
  // Undoes spoil; nullptr where nothing can (the file the store has open
  // is no longer at its path).
  void (*mend)(const std::string& data, const std::string& database);
  const char* reason;  // how the reason starts
};

// The database file's bytes, saved by the OverwrittenInPlace case's spoil.
std::string saved_database;

const Unreadable kUnreadable[] = {
    // The folder renamed or unmounted: the path leads nowhere.
    {"FolderMovedAway",
     [](const std::string& data, const std::string&) {
       ASSERT_EQ(::rename(data.c_str(), (data + ".away").c_str()), 0);
     },
     [](const std::string& data, const std::string&) {
       ASSERT_EQ(::rename((data + ".away").c_str(), data.c_str()), 0);
     },
     "the database file was removed or replaced"},
    // A good database, but not the file the store writes: a quick query on
    // it succeeds, only the file's identity tells.
    {"ReplacedByABackup",
     [](const std::string& data, const std::string& database) {
       backup(database, data + "/copy.db");
       ASSERT_EQ(::rename((data + "/copy.db").c_str(), database.c_str()), 0);
     },
     nullptr, "the database file was removed or replaced"},
    // The same file, its contents gone (everything checkpointed into it
    // first, so no page is left to read from the write-ahead log): only a
    // query tells.
    {"OverwrittenInPlace",
     [](const std::string&, const std::string& database) {
       Sqlite::Connection db(database, SQLITE_OPEN_READWRITE);
       ASSERT_EQ(db.query_int("PRAGMA wal_checkpoint(TRUNCATE)"), 0) << "checkpoint busy";
       std::ifstream in(database, std::ios::binary);
       saved_database.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
       ASSERT_FALSE(saved_database.empty());
       std::fstream out(database, std::ios::binary | std::ios::in | std::ios::out);
       out << std::string(saved_database.size(), '\0');
     },
     [](const std::string&, const std::string& database) {
       std::fstream out(database, std::ios::binary | std::ios::in | std::ios::out);
       out << saved_database;
     },
     "cannot read the database: "},
};

class StoreHealthEndToEnd : public StoreEndToEnd,
                            public ::testing::WithParamInterface<Unreadable> {};

TEST_P(StoreHealthEndToEnd, UnreadableDatabaseIsUnwellUntilItCanBeReadAgain) {
  const std::string data = dir.file("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string database = data + "/orders.db";
  const int http_port = TestSupport::free_port();
  ServerOptions options = with_database(database);
  options.env.emplace_back("ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port));
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  auto c = updater(server.port());
  ASSERT_EQ(c->request("ORDER_NEW|1,NEW,1:1:NEW:soup:1"), "OK|Created order id 1000");
  const auto healthy = [&] {
    const auto reply = TestSupport::http_get(http_port, "/healthz");
    return reply && reply->status == 200 && reply->body == "ok\n";
  };
  EXPECT_TRUE(healthy());

  GetParam().spoil(data, database);
  const auto reply = TestSupport::http_get(http_port, "/healthz");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->header("content-type"), "application/json; charset=utf-8");
  const nlohmann::json body = TestSupport::json_of(reply);
  const std::string reason = body["failing"].value("store", "");
  EXPECT_EQ(reason.rfind(GetParam().reason, 0), 0u) << body;
  EXPECT_EQ(body.value("error", ""), "store: " + reason);
  EXPECT_EQ(body["notes"], nlohmann::json::object());
  if (GetParam().mend == nullptr) return;

  GetParam().mend(data, database);
  EXPECT_TRUE(healthy());
  // And the store goes on: the next change is committed.
  EXPECT_EQ(c->request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
  EXPECT_EQ(query(database, "SELECT count(*) FROM items WHERE status = 'IN_PROGRESS'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreHealthEndToEnd, ::testing::ValuesIn(kUnreadable),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A store made by the server's own code, then changed by sql.
void damage_counters(const std::string& path, const std::string& sql) {
  { OrderStore made(path); }
  Sqlite::Connection(path, SQLITE_OPEN_READWRITE).exec(sql);
}

// A server that cannot use its database does not start.
struct StartRefusal {
  const char* name;
  void (*prepare)(const std::string& path);
  const char* reason;
};

const StartRefusal kStartRefusals[] = {
    {"Directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
     "unable to open database file"},
    {"NotADatabase", [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
     "file is not a database"},
    {"AnotherSchema",
     [](const std::string& path) {
       Sqlite::Connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
           .exec("CREATE TABLE orders (id)");
     },
     "not an orderboard database"},
    // An empty file opened as a new store would give its history's ids
    // out again.
    {"EmptyFile", [](const std::string& path) { std::ofstream{path}; }, "empty file, not a database"},
    {"CountersMissing", [](const std::string& path) { damage_counters(path, "DELETE FROM counters"); },
     "the counters are missing"},
    {"NextIdNotANumber",
     [](const std::string& path) { damage_counters(path, "UPDATE counters SET next_order_id = 'abc'"); },
     "the counters are damaged: next_order_id is not a whole number"},
    {"NextIdAFraction",
     [](const std::string& path) { damage_counters(path, "UPDATE counters SET next_order_id = 1000.5"); },
     "the counters are damaged: next_order_id is not a whole number"},
    {"SequenceNegative",
     [](const std::string& path) { damage_counters(path, "UPDATE counters SET last_sequence = -1"); },
     "the counters are damaged: last_sequence is not a whole number from 0"},
};

class StoreStartEndToEnd : public ::testing::TestWithParam<StartRefusal> {};

struct Ended {
  int status;
  std::string err;
};

// Runs a server expected to stop at once, up to its end. It listens before
// it opens the database, so a port another test took meanwhile is tried
// again with a new one.
Ended run_refused_server(const TempDir& dir, const std::string& database) {
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  Ended ended{-1, ""};
  for (int attempt = 0; attempt < 3; ++attempt) {
    ChildProcess server({TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())},
                        {{"ORDERBOARD_CREDENTIALS", credentials}, {"ORDERBOARD_DATABASE", database}});
    ended = Ended{server.wait_exit(), server.stderr_text()};
    if (ended.err.find("Address already in use") == std::string::npos) break;
  }
  return ended;
}

TEST_P(StoreStartEndToEnd, RefusesWithOneErrorLine) {
  TempDir dir;
  const std::string path = dir.file("orders.db");
  GetParam().prepare(path);
  const Ended server = run_refused_server(dir, path);
  EXPECT_EQ(server.status, 1);
  EXPECT_EQ(server.err, "Error: " + path + ": " + GetParam().reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreStartEndToEnd, ::testing::ValuesIn(kStartRefusals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StoreEndToEnd, SecondServerOnTheSameDatabaseIsRefused) {
  ServerProcess first(with_database(path()));
  ASSERT_TRUE(first.ready());
  TempDir other;
  const Ended second = run_refused_server(other, path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: " + path() + ": in use by another running server\n");
  // The first one goes on serving.
  EXPECT_EQ(updater(first.port())->request("ORDER_NEW|1,NEW,1:1:NEW:a:1"), "OK|Created order id 1000");
}

// A next id that fell behind the history (a restored copy of the counters,
// a hand edit) would give the next order a stored id, fail its commit and
// stop the server at every start: it is raised above the highest stored
// id, delivered orders too, once and with one warning.
TEST_F(StoreEndToEnd, ANextIdBehindTheHistoryIsRaisedWithAWarning) {
  {
    ServerProcess server(with_database(path()));
    ASSERT_TRUE(server.ready());
    auto c = updater(server.port());
    for (int id = 1000; id <= 1002; ++id) {
      ASSERT_EQ(created_id(c->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1")), id);
    }
    ASSERT_EQ(c->request("ITEM_UPDATE|1002|1|IN_PROGRESS"), "OK|successful item update");
    ASSERT_EQ(c->request("ITEM_UPDATE|1002|1|DONE"), "OK|successful item update");
    ASSERT_EQ(c->request("ORDER_UPDATE|1002|DELIVERED"), "OK|Order 1002 delivered");
  }
  Sqlite::Connection(path(), SQLITE_OPEN_READWRITE).exec("UPDATE counters SET next_order_id = -5");
  {
    ServerProcess server(with_database(path()));
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()),
              "Warning: " + path() +
                  ": the next order id -5 was not above the highest stored one, 1002; raised to 1003\n");
    EXPECT_EQ(updater(server.port())->request("ORDER_NEW|1,NEW,1:1:NEW:pie:1"),
              "OK|Created order id 1003");
    EXPECT_TRUE(server.process().running());
  }
  EXPECT_EQ(query(path(), "SELECT next_order_id FROM counters"), 1004);
  ServerProcess again(with_database(path()));
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(TestSupport::without_start_notes(again.stderr_text()), "");
}

TEST_F(StoreEndToEnd, EmptySettingIsRefused) {
  const Ended server = run_refused_server(dir, "");
  EXPECT_EQ(server.status, 1);
  EXPECT_EQ(server.err, "Error: ORDERBOARD_DATABASE: must not be empty\n");
}

// Release 0.1's database (tests/fixtures/README.md), through a copy: the
// server upgrades it with one line and serves its board as 0.1 did.
TEST_F(StoreEndToEnd, ADatabaseOfTheLastReleaseIsUpgradedWithOneLine) {
  std::filesystem::copy_file(std::string(ORDERBOARD_SOURCE_DIR) + "/tests/fixtures/orders-0.1.db", path());
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::vector<std::string> board_of_0_1 = {
      "DISP_ORDER|1000,NEW,1000:10:NEW:green tea:2;1000:11:NEW:rice ball:3",
      "DISP_ORDER|1001,IN_PROGRESS,1001:1:DONE:miso soup:1;1001:2:NEW:udon:2",
      "DISP_ORDER|1003,DONE,1003:7:DONE:ramen:1"};
  const auto upgrade_lines = [](const std::string& log) {
    int lines = 0;
    for (auto at = log.find("Upgraded "); at != std::string::npos; at = log.find("Upgraded ", at + 1)) ++lines;
    return lines;
  };
  {
    ServerProcess server(with_database(path()));
    ASSERT_TRUE(server.ready());
    const std::string log = server.stderr_text();
    EXPECT_EQ(upgrade_lines(log), 1) << log;
    EXPECT_NE(log.find("Upgraded " + path() + " from schema version 1 to " +
                       std::to_string(OrderStore::kSchemaVersion) + "; version 1 is kept in " +
                       path() + ".bak-v1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(board_lines(server.port()), board_of_0_1);
    EXPECT_EQ(updater(server.port())->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1004");
  }
  ServerProcess again(with_database(path()));
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(upgrade_lines(again.stderr_text()), 0);
  EXPECT_EQ(board_lines(again.port()).size(), 4u);
}

}  // namespace
