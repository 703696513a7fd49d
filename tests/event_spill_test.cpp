// The NATS bridge's spill: its own SQLite file beside the order database,
// used while a real store commits.
#include "store/event_spill.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "store/order_store.h"
#include "test_support.h"

namespace {

using TestSupport::TempDir;

// Parsed on the first call and kept until the process ends, so the returned reference stays valid
// for whoever holds it.
const CredentialTable& credentials() {
  static const CredentialTable table =
      CredentialTable::parse("alice:" + TestSupport::hash_password("secret") + "\n", "test");
  return table;
}

// Both ends are included, and the name follows the parity of the number: events(1, 3) gives 1
// "order", 2 "item" and 3 "order". A later check that event 4 is an "item" rests on this.
std::vector<SpilledEvent> events(std::uint64_t first, std::uint64_t last) {
  std::vector<SpilledEvent> out;
  for (std::uint64_t s = first; s <= last; ++s) {
    out.push_back({s, s % 2 ? "order" : "item", "{\"n\":" + std::to_string(s) + "}"});
  }
  return out;
}

std::vector<std::uint64_t> numbers(const std::vector<SpilledEvent>& taken) {
  std::vector<std::uint64_t> out;
  for (const auto& event : taken) out.push_back(event.sequence);
  return out;
}

TEST(EventSpill, HandsBackWhatItKeptOldestFirstInAFileOfItsOwnThatGoesWithIt) {
  TempDir dir;
  const std::string path = EventSpill::path_beside(dir.file("orders.db"));
  EXPECT_EQ(path, dir.file("orders.db-nats-spill"));
  // What a killed server left (here: not even a database) is dropped.
  TestSupport::write_file(dir, "orders.db-nats-spill", "left behind", 0644);
  {
    EventSpill spill(path);
    // The file left behind had mode 0644, so 0600 here shows that its permissions did not carry
    // over either.
    EXPECT_EQ(TestSupport::file_mode(path), 0600u);
    EXPECT_EQ(spill.size(), 0u);
    spill.append(events(1, 3));
    spill.append(events(4, 5));
    EXPECT_EQ(spill.size(), 5u);
    std::vector<SpilledEvent> taken;
    spill.take(2, taken);
    EXPECT_EQ(numbers(taken), (std::vector<std::uint64_t>{1, 2}));
    // take() adds to the vector and leaves what is there: asked for 10, it finds the three
    // remaining events, and the list grows from two to five.
    spill.take(10, taken);
    EXPECT_EQ(numbers(taken), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(taken[3].name, "item");
    EXPECT_EQ(taken[3].body, "{\"n\":4}");
    EXPECT_EQ(spill.size(), 0u);
    spill.take(10, taken);
    EXPECT_EQ(taken.size(), 5u);
    // An event it holds already is refused, and nothing of that batch stays.
    spill.append(events(6, 7));
    EXPECT_THROW(spill.append(events(7, 8)), Sqlite::Error);
    EXPECT_EQ(spill.size(), 2u);
    taken.clear();
    spill.take(10, taken);
    EXPECT_EQ(numbers(taken), (std::vector<std::uint64_t>{6, 7}));
  }
  // The spill was destroyed at the end of the block above. An empty directory means that neither
  // its file nor any companion file of SQLite's is left.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST(EventSpillConcurrency, SpillingBesideTheStoresCommitsFailsNeither) {
  TempDir dir;
  const std::string path = dir.file("orders.db");
  std::vector<std::string> failures;
  std::mutex mutex;
  {
    Server server(credentials());
    OrderStore store(path);
    server.restore(store.load());
    // Failures are only collected here; the list is read after the block, once the store that
    // reports them is gone.
    store.start([&](const std::string& reason) {
      std::lock_guard<std::mutex> guard(mutex);
      failures.push_back(reason);
    });
    server.set_durability(&store);
    EventSpill spill(EventSpill::path_beside(path));
    std::thread spiller([&] {
      std::vector<SpilledEvent> taken;
      // Batch 0 holds events 1 to 20 and batch 99 holds 1981 to 2000. Each second batch takes 30
      // of the 40 just added, so the backlog grows by 10 per pair and 500 events remain for the
      // final take after the loop.
      for (std::uint64_t batch = 0; batch < 100; ++batch) {
        spill.append(events(batch * 20 + 1, batch * 20 + 20));
        if (batch % 2 == 1) spill.take(30, taken);
      }
      spill.take(10000, taken);
      EXPECT_EQ(taken.size(), 2000u);
    });
    // Runs on the main thread while the spiller works, so that the store's commits and the spill's
    // writes can overlap.
    for (int k = 0; k < 100; ++k) {
      auto order = std::make_shared<Order>(1, OrderStatus::NEW);
      order->add_item(std::make_shared<Item>(1, 1, ItemStatus::NEW, "tea", 1));
      server.create_order(order);
    }
    // The spiller uses the spill by reference, and destroying a thread that was not joined ends
    // the process, so the join must come before the block closes.
    spiller.join();
  }
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // A second store on the same path, opened after the first is destroyed, so the count comes from
  // what reached the file.
  OrderStore reopened(path);
  EXPECT_EQ(reopened.load().open_orders.size(), 100u);
}

}  // namespace
