// Opening a database of the previous release (schema version 1): the
// committed fixture tests/fixtures/orders-0.1.db, through a copy. The
// upgrade keeps a whole copy of the old file first and changes the schema
// in one transaction; nothing of the orders or their history is lost.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "server/server.h"
#include "store/order_store.h"
#include "store/sqlite.h"
#include "wire/order_text.h"

namespace {

using TestSupport::TempDir;

const std::string kFixture = std::string(ORDERBOARD_SOURCE_DIR) + "/tests/fixtures/orders-0.1.db";

// Every row of the columns release 0.1 wrote, one text per row, from a
// connection of its own.
std::vector<std::string> rows(const std::string& path, const std::string& sql) {
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  auto statement = db.prepare(sql);
  std::vector<std::string> out;
  while (statement.step()) out.push_back(statement.column_text(0));
  return out;
}

std::vector<std::string> old_orders(const std::string& path) {
  return rows(path,
              "SELECT quote(order_id)||','||quote(status)||','||quote(created_at)||','||"
              "quote(in_progress_at)||','||quote(done_at)||','||quote(delivered_at) "
              "FROM orders ORDER BY order_id");
}

std::vector<std::string> old_items(const std::string& path) {
  return rows(path,
              "SELECT quote(order_id)||','||quote(position)||','||quote(item_id)||','||"
              "quote(description)||','||quote(quantity)||','||quote(status)||','||quote(new_at)||','||"
              "quote(in_progress_at)||','||quote(done_at) FROM items ORDER BY order_id, position");
}

std::int64_t number(const std::string& path, const std::string& sql) {
  Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
  return db.query_int(sql);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

const CredentialTable& credentials() {
  static const CredentialTable table =
      CredentialTable::parse("alice:" + TestSupport::hash_password("secret") + "\n", "test");
  return table;
}

class StoreUpgrade : public ::testing::Test {
 protected:
  StoreUpgrade() : path(dir.file("orders.db")), backup(path + ".bak-v1") {
    std::filesystem::copy_file(kFixture, path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }
  TempDir dir;
  const std::string path;
  const std::string backup;
};

TEST_F(StoreUpgrade, TheLastReleasesDatabaseOpensWithEveryOrderAndItsHistory) {
  ASSERT_EQ(number(path, "PRAGMA user_version"), 1);
  const auto orders_before = old_orders(path);
  const auto items_before = old_items(path);
  ASSERT_EQ(orders_before.size(), 4u);  // 1002 delivered, as history
  ASSERT_EQ(items_before.size(), 6u);
  {
    OrderStore store(path);
    EXPECT_EQ(store.upgrade_note(), "Upgraded " + path + " from schema version 1 to " +
                                       std::to_string(OrderStore::kSchemaVersion) +
                                       "; version 1 is kept in " + backup);
  }
  EXPECT_EQ(number(path, "PRAGMA user_version"), OrderStore::kSchemaVersion);
  EXPECT_EQ(old_orders(path), orders_before);
  EXPECT_EQ(old_items(path), items_before);
  EXPECT_EQ(number(path, "SELECT count(*) FROM orders WHERE customer IS NULL AND dining_table IS NULL "
                         "AND order_type IS NULL AND source IS NULL AND note IS NULL AND priority IS NULL"),
            4);
  EXPECT_EQ(number(path, "SELECT count(*) FROM items WHERE notes IS NULL AND station IS NULL"), 6);
  // No order of it was voided, nothing amended.
  EXPECT_EQ(number(path, "SELECT count(*) FROM orders WHERE voided_at IS NULL"), 4);
  EXPECT_EQ(number(path, "SELECT count(*) FROM amendments"), 0);
  // No ticket waits for a printer.
  EXPECT_EQ(number(path, "SELECT count(*) FROM print_jobs"), 0);
  EXPECT_EQ(number(path, "SELECT count(*) FROM web_sessions"), 0);  // the pages' sessions' table
  // The copy is the old database whole, and nothing half-written is left.
  EXPECT_EQ(number(backup, "PRAGMA user_version"), 1);
  EXPECT_EQ(old_orders(backup), orders_before);
  EXPECT_EQ(old_items(backup), items_before);
  EXPECT_FALSE(exists(backup + ".part"));

  // A server on it: the open orders as they were, each item routed now,
  // and ids and change numbers going on where release 0.1 left them.
  Server server(credentials());
  OrderStore store(path);
  EXPECT_EQ(store.upgrade_note(), "");
  server.restore(store.load());
  store.start([](const std::string& reason) { ADD_FAILURE() << reason; });
  server.set_durability(&store);
  const Snapshot snapshot = server.snapshot();
  std::vector<std::string> texts;
  for (const auto& order : snapshot.orders) {
    std::string text;
    encode_order(std::make_shared<Order>(*order), text);
    texts.push_back(text);
    EXPECT_NE(order->get_created_at(), kNotReached);
    for (const auto& item : order->get_items()) EXPECT_EQ(item->get_station(), "kitchen");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1000,NEW,1000:10:NEW:green tea:2;1000:11:NEW:rice ball:3",
                                             "1001,IN_PROGRESS,1001:1:DONE:miso soup:1;1001:2:NEW:udon:2",
                                             "1003,DONE,1003:7:DONE:ramen:1"}));
  EXPECT_EQ(snapshot.last_sequence, 16u);
  auto order = std::make_shared<Order>(1, OrderStatus::NEW);
  order->add_item(std::make_shared<Item>(1, 1, ItemStatus::NEW, "tea", 1));
  EXPECT_EQ(server.create_order(order).order_id, 1004);
  EXPECT_EQ(server.update_item(1000, 10, ItemStatus::IN_PROGRESS).code, ResultCode::OK);
  store.stop();
  EXPECT_EQ(number(path, "SELECT last_sequence FROM counters"), 19);  // the order started too
}

// What is committed but still only in the write-ahead log is in the copy:
// a copy of the file alone would miss it.
TEST_F(StoreUpgrade, TheCopyHoldsWhatOnlyTheLogHolds) {
  Sqlite::Connection writer(path, SQLITE_OPEN_READWRITE);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  writer.exec("INSERT INTO orders (order_id, status, created_at) VALUES (2000, 'NEW', 1)");
  ASSERT_TRUE(exists(path + "-wal"));
  const std::string file_alone = dir.file("file-alone.db");
  std::filesystem::copy_file(path, file_alone);
  ASSERT_EQ(number(file_alone, "SELECT count(*) FROM orders WHERE order_id = 2000"), 0);

  OrderStore store(path);
  EXPECT_EQ(number(backup, "SELECT count(*) FROM orders WHERE order_id = 2000"), 1);
  EXPECT_EQ(number(backup, "PRAGMA user_version"), 1);
}

// A crash while the copy was written left a part of it: the next start
// writes the copy again, whole, and the part is gone.
TEST_F(StoreUpgrade, APartialCopyLeftByACrashIsReplaced) {
  std::ofstream(backup + ".part") << "half a copy";
  OrderStore store(path);
  EXPECT_FALSE(exists(backup + ".part"));
  EXPECT_EQ(old_orders(backup).size(), 4u);
}

// A step that fails leaves the database as it was: the schema's steps and
// the new version are one transaction.
TEST_F(StoreUpgrade, AFailedUpgradeChangesNothing) {
  {
    Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    db.exec("ALTER TABLE items ADD COLUMN station TEXT");  // the upgrade's last column
  }
  try {
    OrderStore store(path);
    ADD_FAILURE() << "opened";
  } catch (const StoreOpenError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": duplicate column name: station");
  }
  EXPECT_EQ(number(path, "PRAGMA user_version"), 1);
  EXPECT_EQ(number(path, "SELECT count(*) FROM pragma_table_info('orders') WHERE name = 'customer'"), 0);
  EXPECT_EQ(old_orders(path).size(), 4u);
}

// A database of schema version 4 (the print queue's table, before the
// pages' sessions had theirs) takes only the later steps: the tickets
// waiting in it are kept.
TEST(StoreUpgradeFromVersion4, KeepsTheTicketsWaitingAndGainsTheSessionsTable) {
  TempDir dir;
  const std::string path = dir.file("orders.db");
  { OrderStore made(path); }
  {
    Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    db.exec("DROP TABLE web_sessions; PRAGMA user_version = 4;"
            "INSERT INTO print_jobs VALUES (7, 'grill', 1004, 'ticket', 0, x'1b40')");
  }
  {
    OrderStore store(path);
    EXPECT_EQ(store.upgrade_note(), "Upgraded " + path + " from schema version 4 to " +
                                        std::to_string(OrderStore::kSchemaVersion) +
                                        "; version 4 is kept in " + OrderStore::backup_path(path, 4));
  }
  EXPECT_EQ(number(path, "PRAGMA user_version"), OrderStore::kSchemaVersion);
  EXPECT_EQ(number(path, "SELECT count(*) FROM web_sessions"), 0);
  EXPECT_EQ(number(path, "SELECT job_id FROM print_jobs WHERE printer = 'grill' AND bytes = x'1b40'"), 7);
}

}  // namespace
