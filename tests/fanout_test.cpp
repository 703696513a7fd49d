// Many updaters at once against the real server, watched by displays from
// the start, by one that joins half-way and by one that comes at the end.
// Every display must see each order's changes once and in order, the early
// ones all the same feed, and the board each rebuilds with Display::Board
// must be the final table; afterwards the server is back to its idle
// threads. The size is the test's parameter.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display/board.h"
#include "exceptions.h"
#include "message.h"
#include "network.h"
#include "server_process.h"
#include "waiting.h"
#include "wire/codec.h"
#include "wire/enum_text.h"

namespace {

using TestSupport::Connection;
using TestSupport::DisplayFeed;
using TestSupport::first_difference;
using TestSupport::Seconds;
using TestSupport::ServerProcess;

// One order of one updater: 1 to 3 items, taken through the first `steps`
// of its steps: each item started in turn, each item done in turn, then
// delivered (2 * items + 1 steps in all).
struct OrderPlan {
  int updater = 0;
  int index = 0;
  int items = 1;
  int steps = 0;
  int id = -1;

  int all_steps() const { return 2 * items + 1; }
  bool open() const { return steps < all_steps(); }
};

OrderPlan make_plan(int updater, int index) {
  OrderPlan plan;
  plan.updater = updater;
  plan.index = index;
  plan.items = 1 + index % 3;
  plan.steps = (index + updater) % (plan.all_steps() + 1);
  return plan;
}

std::string description(const OrderPlan& plan, int item) {
  if (item > 1) return "dish " + std::to_string(item);
  return "u" + std::to_string(plan.updater) + "o" + std::to_string(plan.index);
}

ItemStatus item_status_after(const OrderPlan& plan, int item, int steps) {
  if (steps >= plan.items + item) return ItemStatus::DONE;
  return steps >= item ? ItemStatus::IN_PROGRESS : ItemStatus::NEW;
}

OrderStatus order_status_after(const OrderPlan& plan, int steps) {
  if (steps == 0) return OrderStatus::NEW;
  return steps < 2 * plan.items ? OrderStatus::IN_PROGRESS : OrderStatus::DONE;
}

// The order's items, as ORDER_NEW (order id 1) or DISP_ORDER carries them.
std::string items_text(const OrderPlan& plan, int order_id, int steps) {
  std::string text;
  for (int i = 1; i <= plan.items; ++i) {
    text += (i > 1 ? ";" : "") + std::to_string(order_id) + ":" + std::to_string(i) + ":" +
            to_string(item_status_after(plan, i, steps)) + ":" + description(plan, i) + ":" +
            std::to_string(i);
  }
  return text;
}

// The DISP_ORDER of the order as it stands after `steps` steps.
std::string disp_order(const OrderPlan& plan, int steps) {
  const std::string n = std::to_string(plan.id);
  return "DISP_ORDER|" + n + "," + to_string(order_status_after(plan, steps)) + "," +
         items_text(plan, plan.id, steps);
}

struct Step {
  std::string request;
  std::string reply;
  std::vector<std::string> display;  // what every display is sent
};

// Step s (0-based) of the order.
Step step(const OrderPlan& plan, int s) {
  const std::string n = std::to_string(plan.id);
  if (s == 2 * plan.items) {
    return {"ORDER_UPDATE|" + n + "|DELIVERED",
            "OK|Order " + n + " delivered",
            {"DISP_ORDER_UPDATE|" + n + "|DELIVERED"}};
  }
  const bool start = s < plan.items;
  const int item = start ? s + 1 : s - plan.items + 1;
  const std::string status = start ? "IN_PROGRESS" : "DONE";
  const std::string line = "|" + n + "|" + std::to_string(item) + "|" + status;
  Step result{"ITEM_UPDATE" + line, "OK|successful item update", {"DISP_ITEM_UPDATE" + line}};
  if (start && item == 1) result.display.push_back("DISP_ORDER_UPDATE|" + n + "|IN_PROGRESS");
  if (!start && item == plan.items) result.display.push_back("DISP_ORDER_UPDATE|" + n + "|DONE");
  return result;
}

// What a display that holds the order as it stood after `from` steps is
// sent for the rest of its plan.
std::vector<std::string> feed_after(const OrderPlan& plan, int from) {
  std::vector<std::string> feed;
  for (int s = from; s < plan.steps; ++s) {
    const Step next = step(plan, s);
    feed.insert(feed.end(), next.display.begin(), next.display.end());
  }
  return feed;
}

// "" when the messages a display got about one order fit its plan: from
// its creation on (from_start), or from the state a snapshot showed.
std::string order_feed_problem(const OrderPlan& plan, const std::vector<std::string>& got,
                               bool from_start) {
  if (got.empty()) {
    return from_start || plan.open() ? "no message about order " + std::to_string(plan.id) : "";
  }
  for (int s = 0; s <= plan.steps && s < plan.all_steps(); ++s) {
    if (from_start && s > 0) break;
    if (got[0] != disp_order(plan, s)) continue;
    const std::vector<std::string> rest(got.begin() + 1, got.end());
    const std::string problem = first_difference(rest, feed_after(plan, s));
    return problem.empty() ? "" : "order " + std::to_string(plan.id) + ": " + problem;
  }
  return "order " + std::to_string(plan.id) + " first seen as " + got[0].substr(0, 80);
}

// Runs one updater's share on its own connection: every order created and
// taken through its steps, with a refused step for every third order.
// Returns the plans with the ids the server gave; a wrong reply is a test
// failure.
std::vector<OrderPlan> run_updater(const ServerProcess& server, int updater, int orders,
                                   std::atomic<int>& requests_done) {
  std::vector<OrderPlan> plans;
  Connection c(server.port());
  if (c.login("UPDATER", "alice", "secret") != "OK|successful login") {
    ADD_FAILURE() << "updater " << updater << " not logged in";
    return plans;
  }
  const std::string created = "OK|Created order id ";
  for (int k = 0; k < orders; ++k) {
    OrderPlan plan = make_plan(updater, k);
    const auto reply = c.request("ORDER_NEW|1,NEW," + items_text(plan, 1, 0));
    if (!reply || reply->rfind(created, 0) != 0) {
      ADD_FAILURE() << "ORDER_NEW got " << reply.value_or("nothing");
      return plans;
    }
    plan.id = std::stoi(reply->substr(created.size()));
    if (k % 3 == 0) {
      EXPECT_EQ(c.request("ITEM_UPDATE|" + std::to_string(plan.id) + "|1|DONE"),
                "ERROR|Invalid item status update from NEW to DONE");
    }
    for (int s = 0; s < plan.steps; ++s) {
      const Step next = step(plan, s);
      EXPECT_EQ(c.request(next.request), next.reply);
    }
    plans.push_back(plan);
    requests_done += 1 + plan.steps;
  }
  EXPECT_EQ(c.request("QUIT|bye"), "OK|bye");
  return plans;
}

// The board a feed builds, as "STATUS id:STATUS:description:quantity ..."
// per open order; a message that does not fit the board (undecodable, an
// unknown order or item, an order announced twice) is listed in errors.
std::map<int, std::string> rebuild(const std::vector<std::string>& feed,
                                   std::vector<std::string>& errors) {
  Display::Board board;
  board.begin_snapshot(Display::Clock::now());
  for (const std::string& line : feed) {
    Message message;
    try {
      Wire::decode(line, message);
      const Display::Change change = board.apply(message, Display::Clock::now());
      if (change.kind == Display::ChangeKind::UNKNOWN_ORDER ||
          change.kind == Display::ChangeKind::UNKNOWN_ITEM ||
          change.kind == Display::ChangeKind::ORDER_REPLACED) {
        errors.push_back("does not fit the board: " + line.substr(0, 80));
      }
    } catch (const Exception& e) {
      errors.push_back(std::string(e.what()) + ": " + line.substr(0, 80));
    }
  }
  std::map<int, std::string> view;
  for (const Display::BoardOrder* order : board.oldest_first()) {
    std::string text = to_string(order->status);
    for (const Display::BoardItem& item : order->items) {
      text += " " + std::to_string(item.item_id) + ":" + to_string(item.status) + ":" +
              item.description + ":" + std::to_string(item.quantity);
    }
    view[order->order_id] = text;
  }
  return view;
}

std::string board_text(const OrderPlan& plan) {
  std::string text = to_string(order_status_after(plan, plan.steps));
  for (int i = 1; i <= plan.items; ++i) {
    text += " " + std::to_string(i) + ":" + to_string(item_status_after(plan, i, plan.steps)) +
            ":" + description(plan, i) + ":" + std::to_string(i);
  }
  return text;
}

// The order a display message is about, or -1 if it does not decode.
int order_of(const std::string& line) {
  Message message;
  try {
    Wire::decode(line, message);
  } catch (const InvalidMessage&) {
    return -1;
  }
  return message.get_order() ? message.get_order()->get_order_id() : message.get_order_id();
}

std::map<int, std::vector<std::string>> by_order(const std::vector<std::string>& feed) {
  std::map<int, std::vector<std::string>> orders;
  for (const std::string& line : feed) orders[order_of(line)].push_back(line);
  return orders;
}

std::unique_ptr<Connection> display(const ServerProcess& server) {
  auto c = std::make_unique<Connection>(server.port());
  EXPECT_EQ(c->login("DISPLAY", "alice", "secret"), "OK|successful login");
  return c;
}

struct FanOutSize {
  std::string name;
  int updaters;
  int orders_each;
  int displays;
};

class FanOutConcurrency : public ::testing::TestWithParam<FanOutSize> {};

TEST_P(FanOutConcurrency, EveryDisplaySeesEachChangeOnceInOrderAndRebuildsTheFinalBoard) {
  const FanOutSize& size = GetParam();
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  const int idle_threads = TestSupport::settled_thread_count(server);

  const std::string kEnd = ":end of test:";
  auto at_end = [&](const std::string& m) { return m.find(kEnd) != std::string::npos; };
  std::vector<std::unique_ptr<DisplayFeed>> early;
  for (int d = 0; d < size.displays; ++d) {
    early.push_back(std::make_unique<DisplayFeed>(display(server), at_end, Seconds(120)));
  }

  std::atomic<int> requests_done{0};
  std::vector<std::vector<OrderPlan>> shares(size.updaters);
  std::vector<std::thread> updaters;
  for (int u = 0; u < size.updaters; ++u) {
    updaters.emplace_back(
        [&, u] { shares[u] = run_updater(server, u, size.orders_each, requests_done); });
  }
  // One display joins half-way: its snapshot and its live feed must fit.
  const int half = size.updaters * size.orders_each * 2;
  (void)TestSupport::eventually([&] { return requests_done >= half; }, Seconds(60));
  auto late = std::make_unique<DisplayFeed>(display(server), at_end, Seconds(120));
  for (std::thread& updater : updaters) updater.join();

  std::vector<OrderPlan> all;
  for (const auto& share : shares) all.insert(all.end(), share.begin(), share.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(size.updaters * size.orders_each));
  Connection closer(server.port());
  ASSERT_EQ(closer.login("UPDATER", "alice", "secret"), "OK|successful login");
  const auto end_reply = closer.request("ORDER_NEW|1,NEW,1:1:NEW" + kEnd + "1");
  ASSERT_TRUE(end_reply && end_reply->rfind("OK|Created order id ", 0) == 0);
  const int end_id = std::stoi(end_reply->substr(end_reply->rfind(' ') + 1));
  std::map<int, std::string> expected;
  for (const OrderPlan& plan : all) {
    if (plan.open()) expected[plan.id] = board_text(plan);
  }
  expected[end_id] = "NEW 1:NEW:end of test:1";

  // The early displays: one and the same feed, each order's part exactly
  // its plan, nothing about any other order.
  auto expect_order_feeds = [&](const std::vector<std::string>& feed, bool from_start) {
    auto orders = by_order(feed);
    for (const OrderPlan& plan : all) {
      EXPECT_EQ(order_feed_problem(plan, orders[plan.id], from_start), "");
      orders.erase(plan.id);
    }
    orders.erase(end_id);
    EXPECT_TRUE(orders.empty()) << "messages about " << orders.size() << " other orders, e.g. "
                                << orders.begin()->first;
  };
  const std::vector<std::string>& first = early.front()->wait();
  expect_order_feeds(first, true);
  for (std::size_t d = 0; d < early.size(); ++d) {
    SCOPED_TRACE("display " + std::to_string(d));
    EXPECT_EQ(first_difference(early[d]->wait(), first), "");
    std::vector<std::string> errors;
    EXPECT_EQ(rebuild(early[d]->wait(), errors), expected);
    EXPECT_EQ(errors, std::vector<std::string>{});
  }

  // The late display: each order from what its snapshot showed on.
  {
    SCOPED_TRACE("late display");
    expect_order_feeds(late->wait(), false);
    std::vector<std::string> errors;
    EXPECT_EQ(rebuild(late->wait(), errors), expected);
    EXPECT_EQ(errors, std::vector<std::string>{});
  }

  // A display that comes now gets exactly the final table as its snapshot.
  {
    SCOPED_TRACE("display after the end");
    DisplayFeed after(display(server), at_end, Seconds(60));
    const std::vector<std::string>& snapshot = after.wait();
    EXPECT_EQ(snapshot.size(), expected.size());
    std::vector<std::string> errors;
    EXPECT_EQ(rebuild(snapshot, errors), expected);
    EXPECT_EQ(errors, std::vector<std::string>{});
  }

  early.clear();
  late.reset();
  closer.close();
  EXPECT_TRUE(
      TestSupport::eventually([&] { return server.thread_count() == idle_threads; }, Seconds(30)))
      << "threads: " << server.thread_count() << ", idle: " << idle_threads;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FanOutConcurrency,
                         ::testing::Values(FanOutSize{"EightUpdatersFiveDisplays", 8, 100, 5},
                                           FanOutSize{"SixteenUpdatersEightDisplays", 16, 150, 8}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
