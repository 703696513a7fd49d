// The order store in-process: a real Server attached to a real SQLite file
// in a temporary directory, reopened as a restarted server would.
#include "store/order_store.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network.h"
#include "server/client.h"
#include "server/server.h"
#include "files.h"
#include "model_equality.h"
#include "wire/enum_text.h"

namespace {

// The syncs of a write-ahead log (a file named *-wal) in this test program,
// held until released or failed on request; a sync that goes on is the
// real one. What a reply must wait for shows as what a held sync holds up.
class LogSyncs {
 public:
  static LogSyncs& instance() {
    static LogSyncs syncs;
    return syncs;
  }
  // Later syncs wait until release().
  void hold() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Later syncs fail with error (0: they go on).
  void fail_with(int error) {
    std::lock_guard<std::mutex> guard(mutex_);
    error_ = error;
  }
  // True once a sync is held, waiting at most 5 s.
  bool wait_held() {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [this] { return held_ > 0; });
  }
  // For fdatasync: waits while held; the error to fail with, or 0.
  int pass() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !holding_; });
    --held_;
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int held_ = 0;
  int error_ = 0;
};

bool names_log(int fd) {
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
  return n > 4 && std::string(name, static_cast<std::size_t>(n)).rfind("-wal") ==
                      static_cast<std::size_t>(n) - 4;
}

}  // namespace

// Every fdatasync of this program, the store's and SQLite's.
extern "C" int fdatasync(int fd) {
  if (names_log(fd)) {
    if (const int error = LogSyncs::instance().pass()) {
      errno = error;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using TestSupport::TempDir;

// Holds the syncs of the log for a scope.
struct HeldLogSyncs {
  HeldLogSyncs() { LogSyncs::instance().hold(); }
  ~HeldLogSyncs() { LogSyncs::instance().release(); }
};

// Fails the syncs of the log with error for a scope.
struct FailingLogSyncs {
  explicit FailingLogSyncs(int error) { LogSyncs::instance().fail_with(error); }
  ~FailingLogSyncs() { LogSyncs::instance().fail_with(0); }
};

const CredentialTable& credentials() {
  static const CredentialTable table =
      CredentialTable::parse("alice:" + TestSupport::hash_password("secret") + "\n", "test");
  return table;
}

// A new order as an updater sends it: id 1, items (id, description) NEW.
std::shared_ptr<Order> new_order(const std::vector<std::pair<int, std::string>>& items,
                                 OrderStatus status = OrderStatus::NEW) {
  auto order = std::make_shared<Order>(1, status);
  for (const auto& [id, description] : items) {
    order->add_item(std::make_shared<Item>(1, id, ItemStatus::NEW, description, id + 1));
  }
  return order;
}

// Everything a restart must keep of an order, times included.
std::string describe(const Order& order) {
  std::ostringstream out;
  out << order.get_order_id() << " " << to_string(order.get_status()) << " [";
  for (int s = 1; s <= 4; ++s) out << order.get_reached_at(static_cast<OrderStatus>(s)) << " ";
  out << "]";
  for (const auto& item : order.get_items()) {
    out << " {" << item->get_order_id() << " " << item->get_item_id() << " "
        << item->get_description() << " x" << item->get_quantity() << " "
        << to_string(item->get_status()) << " [";
    for (int s = 1; s <= 3; ++s) out << item->get_reached_at(static_cast<ItemStatus>(s)) << " ";
    out << "]}";
  }
  return out.str();
}

std::vector<std::string> describe(const Snapshot& snapshot) {
  std::vector<std::string> lines;
  for (const auto& order : snapshot.orders) lines.push_back(describe(*order));
  return lines;
}

// Notes every change's sequence number, as a bridge or web stream would.
class SequenceRecorder : public Subscriber {
 public:
  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override {
    snapshot_sequence = board->last_sequence();
    return nullptr;
  }
  std::shared_ptr<Wakeable> on_change(const Change& change) override {
    sequences.push_back(change.sequence);
    return nullptr;
  }
  std::uint64_t snapshot_sequence = 0;
  std::vector<std::uint64_t> sequences;  // read only once the changes are made
};

// One run of a server on the database: the Server and its attached store.
// A failed commit is recorded instead of ending the process.
struct StoreRun {
  // Wired as the server program wires it.
  explicit StoreRun(const std::string& path) : store(path) {
    server.restore(store.load());
    store.start([this](const std::string& reason) {
      std::lock_guard<std::mutex> guard(mutex);
      failures.push_back(reason);
    });
    server.set_durability(&store);
  }
  std::vector<std::string> recorded_failures() {
    std::lock_guard<std::mutex> guard(mutex);
    return failures;
  }
  Server server{credentials()};
  OrderStore store;
  std::mutex mutex;
  std::vector<std::string> failures;
};

// A second, independent connection to the file, as a report or a backup.
class Reader {
 public:
  explicit Reader(const std::string& path, int flags = SQLITE_OPEN_READONLY) : db(path, flags) {}
  std::int64_t number(const std::string& sql) { return db.query_int(sql); }
  void exec(const std::string& sql) { db.exec(sql); }

 private:
  Sqlite::Connection db;
};

// Waits for the clock's next millisecond, so that the steps of a test get
// distinct times and a time stored in the wrong column shows.
void tick() {
  const Timestamp start = now_timestamp();
  while (now_timestamp() == start) std::this_thread::yield();
}

// The TCP reply an operation's result becomes.
std::string text(const OperationResult& result) {
  return to_string(reply_type(result.code)) + "|" + result.text;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("orders.db"); }
  TempDir dir;
};

TEST_F(StoreTest, RestartKeepsOpenOrdersTimesNextIdAndSequence) {
  std::vector<std::string> before;
  std::uint64_t last_sequence = 0;
  {
    StoreRun run(path());
    EXPECT_EQ(text(run.server.create_order(new_order({{1, "soup"}, {2, "tea"}}))),
              "OK|Created order id 1000");
    EXPECT_EQ(text(run.server.create_order(new_order({{7, "bread"}}))), "OK|Created order id 1001");
    EXPECT_EQ(text(run.server.create_order(new_order({{3, "cake"}}))), "OK|Created order id 1002");
    tick();
    EXPECT_EQ(text(run.server.update_item(1000, 2, ItemStatus::IN_PROGRESS)),
              "OK|successful item update");
    tick();
    EXPECT_EQ(text(run.server.update_item(1001, 7, ItemStatus::IN_PROGRESS)),
              "OK|successful item update");
    tick();
    EXPECT_EQ(text(run.server.update_item(1001, 7, ItemStatus::DONE)), "OK|successful item update");
    EXPECT_EQ(text(run.server.update_item(1002, 3, ItemStatus::IN_PROGRESS)),
              "OK|successful item update");
    EXPECT_EQ(text(run.server.update_item(1002, 3, ItemStatus::DONE)), "OK|successful item update");
    EXPECT_EQ(text(run.server.update_order(1002, OrderStatus::DELIVERED)), "OK|Order 1002 delivered");
    // Sent as DELIVERED: open with that status until its items move it.
    EXPECT_EQ(text(run.server.create_order(new_order({{4, "pie"}}, OrderStatus::DELIVERED))),
              "OK|Created order id 1003");
    const Snapshot snapshot = run.server.snapshot();
    before = describe(snapshot);
    last_sequence = snapshot.last_sequence;
    ASSERT_EQ(before.size(), 3u);
  }
  StoreRun again(path());
  const Snapshot restored = again.server.snapshot();
  EXPECT_EQ(describe(restored), before);
  EXPECT_EQ(restored.last_sequence, last_sequence);

  // Ids and sequence numbers go on; neither repeats one handed out before.
  SequenceRecorder recorder;
  again.server.subscribe(&recorder);
  EXPECT_EQ(recorder.snapshot_sequence, last_sequence);
  EXPECT_EQ(text(again.server.create_order(new_order({{1, "salad"}}))), "OK|Created order id 1004");
  again.server.unsubscribe(&recorder);
  EXPECT_EQ(recorder.sequences, std::vector<std::uint64_t>{last_sequence + 1});
  EXPECT_TRUE(again.recorded_failures().empty());
}

TEST_F(StoreTest, RestartKeepsWhatAPointOfSaleSent) {
  auto order = new_order({{1, "Burger, no onions"}, {2, "Cola"}});
  order->get_item(0)->set_notes({"no onions", "extra: cheese", "caf\xc3\xa9"});
  order->get_item(0)->set_station("grill");
  OrderDetails details;
  details.customer = "Zo\xc3\xab";
  details.table = "5";
  details.type = OrderType::DELIVERY;
  details.source = "pos-1";
  details.note = "ring twice";
  details.priority = Priority::RUSH;
  order->set_details(details);
  std::shared_ptr<const Order> before;
  {
    StoreRun run(path());
    ASSERT_EQ(text(run.server.create_order(order)), "OK|Created order id 1000");
    ASSERT_EQ(text(run.server.create_order(new_order({{1, "tea"}}))), "OK|Created order id 1001");
    before = run.server.open_order(1000);
  }
  ASSERT_EQ(before->get_item(1)->get_station(), "kitchen");  // routed, and stored so
  StoreRun again(path());
  EXPECT_EQ(*again.server.open_order(1000), *before);
  // An order without any of it keeps none: no empty texts or notes appear.
  const auto plain = again.server.open_order(1001);
  EXPECT_TRUE(plain->get_details().empty());
  EXPECT_TRUE(plain->get_item(0)->get_notes().empty());
  Reader reader(path());
  EXPECT_EQ(reader.number("SELECT count(*) FROM orders WHERE order_id = 1001 AND customer IS NULL "
                          "AND dining_table IS NULL AND order_type IS NULL AND source IS NULL AND "
                          "note IS NULL AND priority IS NULL"),
            1);
  EXPECT_EQ(reader.number("SELECT count(*) FROM items WHERE order_id = 1001 AND notes IS NULL "
                          "AND station = 'kitchen'"),
            1);
}

TEST_F(StoreTest, DeliveredOrdersStayAsHistoryWithTheirTimes) {
  {
    StoreRun run(path());
    run.server.create_order(new_order({{1, "soup"}}));
    run.server.update_item(1000, 1, ItemStatus::IN_PROGRESS);
    run.server.update_item(1000, 1, ItemStatus::DONE);
    EXPECT_EQ(text(run.server.update_order(1000, OrderStatus::DELIVERED)), "OK|Order 1000 delivered");
  }
  Reader reader(path());
  EXPECT_EQ(reader.number("SELECT count(*) FROM orders WHERE order_id = 1000 AND "
                          "status = 'DELIVERED' AND created_at <= in_progress_at AND "
                          "in_progress_at <= done_at AND done_at <= delivered_at"),
            1);
  EXPECT_EQ(reader.number("SELECT count(*) FROM items WHERE order_id = 1000 AND status = 'DONE' "
                          "AND new_at <= in_progress_at AND in_progress_at <= done_at"),
            1);
  // A restart brings back no delivered order, but keeps counting after it.
  StoreRun again(path());
  EXPECT_TRUE(again.server.snapshot().orders.empty());
  EXPECT_EQ(text(again.server.create_order(new_order({{1, "tea"}}))), "OK|Created order id 1001");
}

// Every reply, OK or ERROR, comes back only once what it reports is in the
// file: a second connection already sees it.
TEST_F(StoreTest, ReplyComesOnlyAfterItsChangeIsCommitted) {
  StoreRun run(path());
  Reader reader(path());
  run.server.create_order(new_order({{1, "soup"}}));
  EXPECT_EQ(reader.number("SELECT count(*) FROM orders WHERE order_id = 1000"), 1);
  EXPECT_EQ(reader.number("SELECT count(*) FROM items WHERE order_id = 1000"), 1);
  run.server.update_item(1000, 1, ItemStatus::IN_PROGRESS);
  EXPECT_EQ(reader.number("SELECT count(*) FROM items WHERE status = 'IN_PROGRESS'"), 1);
  EXPECT_EQ(reader.number("SELECT count(*) FROM orders WHERE status = 'IN_PROGRESS'"), 1);
  run.server.update_item(1000, 1, ItemStatus::DONE);
  EXPECT_EQ(reader.number("SELECT count(*) FROM orders WHERE status = 'DONE'"), 1);
  run.server.update_order(1000, OrderStatus::DELIVERED);
  EXPECT_EQ(reader.number("SELECT count(*) FROM orders WHERE delivered_at IS NOT NULL"), 1);
  EXPECT_EQ(reader.number("SELECT last_sequence FROM counters"),
            static_cast<std::int64_t>(run.server.snapshot().last_sequence));
}

// A commit reaches the disk with the sync of the log, not before: while
// that sync is held, the reply waits, and it comes once the sync is done.
TEST_F(StoreTest, ReplyWaitsForTheSyncOfTheLog) {
  StoreRun run(path());
  run.server.create_order(new_order({{1, "soup"}}));
  std::future<std::string> reply;
  {
    HeldLogSyncs held;
    reply = std::async(std::launch::async, [&run] {
      return text(run.server.update_item(1000, 1, ItemStatus::IN_PROGRESS));
    });
    ASSERT_TRUE(LogSyncs::instance().wait_held()) << "no sync of the log";
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "replied before the log was synced";
  }
  EXPECT_EQ(reply.get().rfind("OK|", 0), 0u);
}

// A sync of the log that fails is a failed commit: the handler hears why,
// the reply is an exception, and nothing is acknowledged after it.
TEST_F(StoreTest, FailedSyncOfTheLogGivesNoReplyAndStopsCommits) {
  StoreRun run(path());
  run.server.create_order(new_order({{1, "soup"}}));
  {
    FailingLogSyncs failing(EIO);
    EXPECT_THROW(run.server.update_item(1000, 1, ItemStatus::IN_PROGRESS), StoreError);
  }
  // SQLite's own words for a failed sync.
  EXPECT_EQ(run.recorded_failures(), std::vector<std::string>{"disk I/O error"});
  EXPECT_THROW(run.server.create_order(new_order({{2, "tea"}})), StoreError);
}

// The store copies its log into the database itself, outside the commits:
// once the orders pause the database file alone holds them all, and while
// they come the log stays near a thousand pages (without checkpoints it
// would grow with every commit).
TEST_F(StoreTest, LogIsCopiedIntoTheDatabaseWhenIdleAndUnderLoad) {
  // A few hundred pages of log: too few for a checkpoint under load.
  constexpr int kQuietOrders = 100;
  StoreRun run(path());
  for (int i = 0; i < kQuietOrders; ++i) run.server.create_order(new_order({{1, "soup"}}));
  // Read as the main file alone, without the log.
  const std::string main_file = "file:" + path() + "?immutable=1";
  std::int64_t in_main_file = 0;
  for (int tries = 0; tries < 100 && in_main_file != kQuietOrders; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      in_main_file = Reader(main_file, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI)
                         .number("SELECT count(*) FROM orders");
    } catch (const Sqlite::Error&) {
      // Read while the checkpoint was writing it: try again.
    }
  }
  EXPECT_EQ(in_main_file, kQuietOrders) << "no checkpoint once idle";

  // A page or more per order: some two thousand pages in all.
  const std::string large(3000, 'x');
  for (int i = 0; i < 300; ++i) run.server.create_order(new_order({{1, large}}));
  struct stat log {};
  ASSERT_EQ(::stat((path() + "-wal").c_str(), &log), 0);
  EXPECT_LT(log.st_size, 5 * 1024 * 1024) << "no checkpoint under load";
}

// Many updaters at once: every OK is stored, each change exactly once.
TEST_F(StoreTest, ConcurrencyEveryAcknowledgedChangeIsStored) {
  constexpr int kThreads = 8, kOrdersEach = 25;
  {
    StoreRun run(path());
    std::vector<std::thread> updaters;
    for (int t = 0; t < kThreads; ++t) {
      updaters.emplace_back([&run] {
        for (int i = 0; i < kOrdersEach; ++i) {
          const int id = run.server.create_order(new_order({{1, "soup"}})).order_id;
          run.server.update_item(id, 1, ItemStatus::IN_PROGRESS);
        }
      });
    }
    for (auto& updater : updaters) updater.join();
  }
  Reader reader(path());
  EXPECT_EQ(reader.number("SELECT count(*) FROM items WHERE status = 'IN_PROGRESS'"),
            kThreads * kOrdersEach);
  EXPECT_EQ(reader.number("SELECT next_order_id FROM counters"), 1000 + kThreads * kOrdersEach);
  // Per order: a creation, an item step and the order's own step.
  EXPECT_EQ(reader.number("SELECT last_sequence FROM counters"), 3 * kThreads * kOrdersEach);
}

// A commit that fails: the failure handler hears why, the change's reply
// is an exception rather than an OK, and a restart has what was committed.
TEST_F(StoreTest, FailedCommitGivesNoReplyAndRestartHasTheCommittedState) {
  std::vector<std::string> committed;
  {
    StoreRun run(path());
    run.server.create_order(new_order({{1, "soup"}}));
    committed = describe(run.server.snapshot());
    Reader(path(), SQLITE_OPEN_READWRITE)
        .exec("CREATE TRIGGER broken BEFORE UPDATE ON items "
              "BEGIN SELECT RAISE(FAIL, 'disk on fire'); END");
    EXPECT_THROW(run.server.update_item(1000, 1, ItemStatus::IN_PROGRESS), StoreError);
    EXPECT_EQ(run.recorded_failures(), std::vector<std::string>{"disk on fire"});
    // Nothing is committed any more, so nothing is acknowledged either.
    EXPECT_THROW(run.server.create_order(new_order({{2, "tea"}})), StoreError);
  }
  Reader(path(), SQLITE_OPEN_READWRITE).exec("DROP TRIGGER broken");
  StoreRun again(path());
  EXPECT_EQ(describe(again.server.snapshot()), committed);
  EXPECT_EQ(text(again.server.create_order(new_order({{1, "tea"}}))), "OK|Created order id 1001");
}

// A file removed or replaced under a running server: the next commit fails
// rather than go on into a file that the next start would not see.
TEST_F(StoreTest, RemovedFileFailsTheNextCommit) {
  StoreRun run(path());
  run.server.create_order(new_order({{1, "soup"}}));
  ASSERT_EQ(::rename(path().c_str(), dir.file("moved.db").c_str()), 0);
  EXPECT_THROW(run.server.update_item(1000, 1, ItemStatus::IN_PROGRESS), StoreError);
  EXPECT_EQ(run.recorded_failures(),
            std::vector<std::string>{"the database file was removed or replaced"});
}

// A connection whose request made a change the store no longer takes (it
// was stopped here; a failed commit is the same to the session): the
// updater gets no reply, its session ends and leaves the server, where the
// change stays made in memory.
TEST_F(StoreTest, RequestWhoseChangeCannotBeStoredEndsItsConnectionWithoutAReply) {
  StoreRun run(path());
  run.store.stop();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  TestSupport::Connection peer(TestSupport::Connection::Adopt{fds[1]});
  // As on a connection thread: the session, then the Client (and its
  // socket) goes.
  auto client = std::make_unique<Client>(fds[0], &run.server);
  std::thread session([&client] {
    client->chat();
    client.reset();
  });
  EXPECT_EQ(peer.login("UPDATER", "alice", "secret"), "OK|successful login");
  EXPECT_EQ(peer.request("ORDER_NEW|1,NEW,1:1:NEW:soup:1"), std::nullopt);
  session.join();
  EXPECT_EQ(run.server.num_clients(), 0u);
  EXPECT_EQ(run.server.snapshot().orders.size(), 1u);
}

// An item step and the order status it moves come as two changes of one
// operation; a commit never ends between them, so a crash cannot leave an
// order whose status does not follow its items. The store is fed here as
// the registry feeds it, stopped with the operation's changes queued.
TEST_F(StoreTest, ChangesAreCommittedOnlyOnceTheirOperationIsSealed) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "not sealed");
    TempDir fresh;
    const std::string file = fresh.file("orders.db");
    {
      StoreRun run(file);
      run.server.create_order(new_order({{1, "soup"}}));
      const std::uint64_t last = run.server.snapshot().last_sequence;
      const Timestamp at = now_timestamp();
      run.store.record(
          {last + 1, at,
           std::make_shared<Message>(MessageType::DISP_ITEM_UPDATE, 1000, 1, ItemStatus::IN_PROGRESS),
           nullptr});
      run.store.record(
          {last + 2, at,
           std::make_shared<Message>(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::IN_PROGRESS),
           nullptr});
      if (sealed) run.store.seal(last + 2);
      run.store.stop();
    }
    Reader reader(file);
    const int moved = sealed ? 1 : 0;
    EXPECT_EQ(reader.number("SELECT count(*) FROM items WHERE status = 'IN_PROGRESS'"), moved);
    EXPECT_EQ(reader.number("SELECT count(*) FROM orders WHERE status = 'IN_PROGRESS'"), moved);
    EXPECT_EQ(reader.number("SELECT last_sequence FROM counters"), 1 + 2 * moved);
  }
}

TEST_F(StoreTest, StoppedStoreAcknowledgesNothingMore) {
  StoreRun run(path());
  run.server.create_order(new_order({{1, "soup"}}));
  run.store.stop();
  EXPECT_THROW(run.server.update_item(1000, 1, ItemStatus::IN_PROGRESS), StoreError);
  run.store.stop();  // a second stop does nothing
}

TEST_F(StoreTest, SecondStoreOnTheSameFileIsRefused) {
  StoreRun run(path());
  try {
    OrderStore second(path());
    ADD_FAILURE() << "a second store opened the file";
  } catch (const StoreOpenError& e) {
    EXPECT_EQ(std::string(e.what()), path() + ": in use by another running server");
  }
}

void sql(const std::string& path, const std::string& statements) {
  Reader(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).exec(statements);
}

struct Refusal {
  const char* name;
  // The database's name in the test's directory.
  const char* file;
  // Puts what the case needs at path.
  void (*prepare)(const std::string& path);
  const char* reason;
};

// What a schema past this program's is refused with.
const std::string kNewerSchemaReason =
    "schema version 9 is newer than this server's (" + std::to_string(OrderStore::kSchemaVersion) + ")";

const Refusal kRefusals[] = {
    {"NoSuchDirectory", "missing/orders.db", [](const std::string&) {},
     "unable to open database file"},
    {"Directory", "orders.db", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
     "unable to open database file"},
    {"NotADatabase", "orders.db",
     [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
     "file is not a database"},
    {"AnotherSchema", "orders.db",
     [](const std::string& path) { sql(path, "CREATE TABLE orders (id)"); },
     "not an orderboard database"},
    {"AnotherApplication", "orders.db",
     [](const std::string& path) { sql(path, "PRAGMA application_id = 7; CREATE TABLE t (a)"); },
     "not an orderboard database"},
    {"NewerSchema", "orders.db",
     [](const std::string& path) {
       sql(path, "PRAGMA application_id = " + std::to_string(OrderStore::kApplicationId) +
                     "; PRAGMA user_version = 9; CREATE TABLE orders (order_id)");
     },
     kNewerSchemaReason.c_str()},
};

class StoreRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StoreRefusal, OpenNamesTheFileAndTheReason) {
  TempDir dir;
  const std::string path = dir.file(GetParam().file);
  GetParam().prepare(path);
  try {
    OrderStore store(path);
    ADD_FAILURE() << "opened";
  } catch (const StoreOpenError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": " + GetParam().reason);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
