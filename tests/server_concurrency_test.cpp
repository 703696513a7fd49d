// Many updaters at once against the real server, watched by several
// displays: each display's view, rebuilt from its feed, must equal the
// final table, with every change seen once and in order.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using TestSupport::Connection;
using TestSupport::Seconds;
using TestSupport::ServerProcess;

// Splits at each separator and keeps empty fields, so that callers can check the number of fields.
// An empty text gives no fields at all.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) fields.push_back(field);
  // getline does not report an empty field after a final separator: "a|" would give one field
  // instead of "a" and "".
  if (!text.empty() && text.back() == separator) fields.push_back("");
  return fields;
}

// The position in this list is the step number, so the order of the entries is what update_item
// checks against.
const std::vector<std::string> kItemSteps = {"NEW", "IN_PROGRESS", "DONE"};

int step_of(const std::string& status) {
  for (std::size_t i = 0; i < kItemSteps.size(); ++i) {
    if (kItemSteps[i] == status) return static_cast<int>(i);
  }
  // An unknown status can never pass as the next step, because step_of(current) + 1 is at least 0.
  return -1;
}

// What both sides know about an order: updaters build it from what they requested, displays from
// their feed. Quantities and the descriptions of later items are not kept, so differences there go
// unnoticed.
struct OrderView {
  std::string status;
  std::map<int, std::string> items;  // item id -> status
  std::string description_of_first;
  bool operator==(const OrderView& other) const {
    return status == other.status && items == other.items &&
           description_of_first == other.description_of_first;
  }
};

// The table as one display sees it, rebuilt message by message; every
// message that does not fit the view so far is recorded as an error.
class DisplayView {
 public:
  void apply(const std::string& line) {
    // Counted before the message is parsed, so an unexpected one counts too and the totals at the
    // end of the test would not hide it.
    ++messages;
    const auto fields = split(line, '|');
    if (fields[0] == "DISP_ORDER" && fields.size() == 2) {
      add_order(fields[1]);
    } else if (fields[0] == "DISP_ITEM_UPDATE" && fields.size() == 4) {
      update_item(std::stoi(fields[1]), std::stoi(fields[2]), fields[3]);
    } else if (fields[0] == "DISP_ORDER_UPDATE" && fields.size() == 3) {
      update_order(std::stoi(fields[1]), fields[2]);
    } else {
      errors.push_back("unexpected message " + line);
    }
  }

  std::map<int, OrderView> orders;
  std::vector<std::string> errors;
  int messages = 0;

 private:
  void add_order(const std::string& text) {
    // The text has the form "1000,NEW,1000:1:NEW:u3o1:1;1000:2:NEW:x:1": commas part id, status
    // and items, semicolons part the items, and colons part order id, item id, status, description
    // and quantity.
    const auto parts = split(text, ',');
    const int id = std::stoi(parts[0]);
    if (orders.count(id) != 0) errors.push_back("order " + parts[0] + " announced twice");
    OrderView view;
    view.status = parts[1];
    for (const std::string& item : split(parts[2], ';')) {
      const auto f = split(item, ':');
      if (std::stoi(f[0]) != id) errors.push_back("item with foreign order id in " + text);
      // The map is empty just for the first item, as the next line adds to it; this must stay
      // ahead of that line.
      if (view.items.empty()) view.description_of_first = f[3];
      view.items[std::stoi(f[1])] = f[2];
    }
    orders[id] = view;
  }

  void update_item(int order_id, int item_id, const std::string& status) {
    auto order = orders.find(order_id);
    if (order == orders.end() || order->second.items.count(item_id) == 0) {
      errors.push_back("update of unknown item " + std::to_string(order_id) + "/" +
                       std::to_string(item_id));
      return;
    }
    std::string& current = order->second.items[item_id];
    // From NEW (0) only IN_PROGRESS (1) is accepted. A lost message shows as a jump from 0 to 2
    // and a repeated one as a step from 1 to 1, so both are recorded.
    if (step_of(status) != step_of(current) + 1) {
      errors.push_back("item step " + current + " -> " + status + " of order " +
                       std::to_string(order_id));
    }
    // The new status is taken even after an error, so one lost message does not make the following
    // steps look wrong as well.
    current = status;
  }

  void update_order(int order_id, const std::string& status) {
    auto order = orders.find(order_id);
    if (order == orders.end()) {
      errors.push_back("update of unknown order " + std::to_string(order_id));
      return;
    }
    // Delivery removes the order from the view, as the table holds open orders only. A later
    // message about it is then recorded as an update of an unknown order.
    if (status == "DELIVERED") {
      if (order->second.status != "DONE") errors.push_back("delivered before DONE");
      orders.erase(order);
      return;
    }
    const bool next = (order->second.status == "NEW" && status == "IN_PROGRESS") ||
                      (order->second.status == "IN_PROGRESS" && status == "DONE");
    if (!next) errors.push_back("order step " + order->second.status + " -> " + status);
    order->second.status = status;
  }
};

// Reads a display's feed into its view until the DISP_ORDER whose first
// item's description is marker has arrived (bounded).
void watch_until(Connection& display, DisplayView& view, const std::string& marker) {
  // The busiest feed in this test has 5985 messages besides heartbeats, far below this bound.
  for (int i = 0; i < 100000; ++i) {
    auto line = display.receive(Seconds(10));
    if (!line) {
      view.errors.push_back("feed ended or stalled");
      return;
    }
    // Heartbeats depend on timing, so they must stay out of the view's message count, which the
    // test compares with an exact number.
    if (*line == "DISP_HEARTBEAT") continue;
    view.apply(*line);
    // The colons make the marker match a whole description field. The message has already been
    // applied, so the marker order is part of the view on return.
    if (line->rfind("DISP_ORDER|", 0) == 0 && line->find(":" + marker + ":") != std::string::npos) {
      return;
    }
  }
  view.errors.push_back("marker never came");
}

// Reads just the login reply. For a display, the snapshot that follows is left for watch_until.
std::unique_ptr<Connection> logged_in(const ServerProcess& server, const std::string& mode) {
  auto c = std::make_unique<Connection>(server.port());
  EXPECT_EQ(c->login(mode, "alice", "secret"), "OK|successful login");
  return c;
}

// What one updater does: orders of 1 to 3 items, every item advanced to
// DONE, every other order delivered. Returns the orders it left open.
std::map<int, OrderView> run_updater(const ServerProcess& server, int number, int orders,
                                     std::vector<std::string>& errors) {
  std::map<int, OrderView> open;
  auto c = logged_in(server, "UPDATER");
  // Mismatches are collected for the test to compare after the threads are joined. A missing reply
  // differs from any expected one and is recorded as "nothing".
  auto expect = [&](const std::string& request, const std::string& reply) {
    auto got = c->request(request);
    if (got != reply) errors.push_back(request + " got " + got.value_or("nothing"));
  };
  for (int k = 0; k < orders; ++k) {
    const int items = 1 + k % 3;
    // Unique across updaters, for example u3o1, so an order mixed up with another one shows in the
    // final comparison.
    const std::string description = "u" + std::to_string(number) + "o" + std::to_string(k);
    std::string request = "ORDER_NEW|1,NEW,";
    for (int i = 1; i <= items; ++i) {
      // For updater 3 and k = 1 this builds "ORDER_NEW|1,NEW,1:1:NEW:u3o1:1;1:2:NEW:x:1".
      request += (i > 1 ? ";" : "") + std::string("1:") + std::to_string(i) +
                 ":NEW:" + (i == 1 ? description : "x") + ":1";
    }
    auto reply = c->request(request);
    const std::string prefix = "OK|Created order id ";
    // Without a reply there is no id to go on with, so the updater stops and returns the orders
    // left open so far.
    if (!reply || reply->rfind(prefix, 0) != 0) {
      errors.push_back("ORDER_NEW got " + reply.value_or("nothing"));
      return open;
    }
    const std::string id = reply->substr(prefix.size());
    // Every item reaches IN_PROGRESS before one reaches DONE. The order's own status follows its
    // items, with no request for it here.
    for (const char* step : {"IN_PROGRESS", "DONE"}) {
      for (int i = 1; i <= items; ++i) {
        expect("ITEM_UPDATE|" + id + "|" + std::to_string(i) + "|" + step,
               "OK|successful item update");
      }
    }
    if (k % 2 == 0) {
      expect("ORDER_UPDATE|" + id + "|DELIVERED", "OK|Order " + id + " delivered");
    } else {
      OrderView view{"DONE", {}, description};
      for (int i = 1; i <= items; ++i) view.items[i] = "DONE";
      open[std::stoi(id)] = view;
    }
  }
  expect("QUIT|bye", "OK|bye");
  return open;
}

TEST(ServerConcurrency, EveryDisplayRebuildsTheFinalTableFromItsFeed) {
  constexpr int kUpdaters = 8, kOrdersEach = 100, kDisplays = 5;
  ServerProcess server;
  ASSERT_TRUE(server.ready());

  std::vector<std::unique_ptr<Connection>> displays;
  // All five are logged in before the first updater starts, so their feeds hold every change and
  // their message counts can be exact.
  for (int i = 0; i < kDisplays; ++i) displays.push_back(logged_in(server, "DISPLAY"));
  // One more than kDisplays, for the display that joins late. The vector has its full size before
  // any thread refers to an element, so none of them moves.
  std::vector<DisplayView> views(kDisplays + 1);
  std::vector<std::thread> watchers;
  for (int i = 0; i < kDisplays; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    watchers.emplace_back([&, i] { watch_until(*displays[i], views[i], "marker"); });
  }

  std::mutex mutex;
  std::map<int, OrderView> expected;
  std::vector<std::string> updater_errors;
  std::vector<std::thread> updaters;
  std::unique_ptr<Connection> late;
  for (int u = 0; u < kUpdaters; ++u) {
    updaters.emplace_back([&, u] {
      std::vector<std::string> errors;
      auto open = run_updater(server, u, kOrdersEach, errors);
      // Each updater fills its own map and error list and takes the lock just to merge them. The
      // server's ids are unique, so insert drops nothing.
      std::lock_guard<std::mutex> guard(mutex);
      expected.insert(open.begin(), open.end());
      updater_errors.insert(updater_errors.end(), errors.begin(), errors.end());
    });
    // One display joins while the updaters are at work: snapshot and live
    // changes must fit together without gap or repetition.
    if (u == kUpdaters / 2) late = logged_in(server, "DISPLAY");
  }
  // Started after the loop that sets late, so the pointer needs no lock.
  std::thread late_watcher([&] { watch_until(*late, views[kDisplays], "marker"); });
  // The marker must be the last change of all, so every updater has to be finished before it is
  // sent. What the displays have seen up to the marker is then complete.
  for (auto& t : updaters) t.join();
  EXPECT_EQ(updater_errors, std::vector<std::string>{});

  auto last = logged_in(server, "UPDATER");
  auto marker_reply = last->request("ORDER_NEW|1,NEW,1:1:NEW:marker:1");
  ASSERT_TRUE(marker_reply);
  // The id follows the last blank; it is 1800 when the 800 orders before it got the ids from 1000
  // on.
  const int marker_id = std::stoi(marker_reply->substr(marker_reply->rfind(' ') + 1));
  expected[marker_id] = OrderView{"NEW", {{1, "NEW"}}, "marker"};
  // The views belong to the watcher threads until these joins; reading them earlier would be a
  // data race.
  for (auto& t : watchers) t.join();
  late_watcher.join();

  // Each order: DISP_ORDER, two steps per item, IN_PROGRESS and DONE, and a
  // delivery for every other one.
  int changes = 0;
  // For k = 2 this adds 1 + 6 + 2 + 1 = 10. One updater's 100 orders make 748 changes.
  for (int k = 0; k < kOrdersEach; ++k) changes += 1 + 2 * (1 + k % 3) + 2 + (k % 2 == 0 ? 1 : 0);
  for (int i = 0; i <= kDisplays; ++i) {
    SCOPED_TRACE("display " + std::to_string(i));
    EXPECT_EQ(views[i].errors, std::vector<std::string>{});
    EXPECT_EQ(views[i].orders.size(), expected.size());
    EXPECT_TRUE(views[i].orders == expected);
    // The late display's count depends on when it joined, as its snapshot sums up earlier changes
    // in one message per order. Its view must still be equal.
    if (i < kDisplays) {
      EXPECT_EQ(views[i].messages, kUpdaters * changes + 1);
    }
  }

  // A display that comes now gets exactly the final table as its snapshot.
  auto after = logged_in(server, "DISPLAY");
  DisplayView snapshot;
  watch_until(*after, snapshot, "marker");
  EXPECT_TRUE(snapshot.orders == expected);
  // One message for each open order: 50 from each of the 8 updaters and the marker, 401 in all.
  // The marker has the highest id and so closes the ascending snapshot, where watch_until stops.
  EXPECT_EQ(snapshot.messages, static_cast<int>(expected.size()));
}

}  // namespace
