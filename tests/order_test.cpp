/*
 * Checks the Order model: the item statuses it derives, its deep copy, and how it holds and finds
 * its items. An order keeps shared handles to its items, so a change to an item shows in that
 * order; copying an order makes new items, so the two no longer affect each other. The order's own
 * status is stored and changes when it is set, not when its items do. order_with builds orders
 * whose item statuses matter.
 */
#include "model/order.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_equality.h"
namespace {

// Items get the ids 10, 11 and so on, in the order of statuses, and belong to order 1000. An empty
// list gives an order without items.
std::shared_ptr<Order> order_with(const std::vector<ItemStatus>& statuses) {
  auto order = std::make_shared<Order>(1000, OrderStatus::NEW);
  int item_id = 10;
  for (ItemStatus status : statuses) {
    order->add_item(std::make_shared<Item>(1000, item_id++, status, "green tea", 2));
  }
  return order;
}

struct DerivedCase {
  std::vector<ItemStatus> statuses;
  ItemStatus highest;
  ItemStatus lowest;
};

TEST(Order, DerivedItemStatusesFollowTheTable) {
  using S = ItemStatus;
  // highest_item_status does not go below NEW: a lone INVALID gives NEW. lowest_item_status has no
  // such floor and gives INVALID, also beside a DONE.
  const std::vector<DerivedCase> cases = {
      {{S::NEW}, S::NEW, S::NEW},
      {{S::NEW, S::NEW}, S::NEW, S::NEW},
      {{S::IN_PROGRESS, S::NEW}, S::IN_PROGRESS, S::NEW},
      {{S::DONE, S::NEW}, S::DONE, S::NEW},
      {{S::DONE, S::IN_PROGRESS}, S::DONE, S::IN_PROGRESS},
      {{S::IN_PROGRESS, S::IN_PROGRESS}, S::IN_PROGRESS, S::IN_PROGRESS},
      {{S::DONE}, S::DONE, S::DONE},
      {{S::DONE, S::DONE, S::DONE}, S::DONE, S::DONE},
      {{S::INVALID}, S::NEW, S::INVALID},
      {{S::INVALID, S::DONE}, S::DONE, S::INVALID},
      // Order of the items does not matter.
      {{S::NEW, S::IN_PROGRESS}, S::IN_PROGRESS, S::NEW},
      {{S::NEW, S::DONE, S::IN_PROGRESS}, S::DONE, S::NEW},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const auto order = order_with(cases[i].statuses);
    EXPECT_EQ(order->highest_item_status(), cases[i].highest);
    EXPECT_EQ(order->lowest_item_status(), cases[i].lowest);
  }
}

TEST(Order, StatusIsStoredNotDerivedFromItems) {
  const auto order = order_with({ItemStatus::DONE, ItemStatus::DONE});
  EXPECT_EQ(order->get_status(), OrderStatus::NEW);
  order->set_status(OrderStatus::DELIVERED);
  EXPECT_EQ(order->get_status(), OrderStatus::DELIVERED);
}

TEST(Order, DerivedStatusOfAnEmptyOrderIsAnAssertion) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out in this build";
#else
  // An order without items has no highest or lowest status, and an assertion guards that, so the
  // child process must die printing the condition. The brackets are escaped because the expected
  // text is a regular expression.
  const Order empty(1, OrderStatus::NEW);
  EXPECT_DEATH(empty.highest_item_status(), "!item_list.empty\\(\\)");
  EXPECT_DEATH(empty.lowest_item_status(), "!item_list.empty\\(\\)");
#endif
}

class OrderCopy : public ::testing::Test {
 protected:
  OrderCopy() : source(order_with({ItemStatus::NEW, ItemStatus::IN_PROGRESS})), copy(*source) {}

  // Declared before copy because members are initialised in this order and copy is made from
  // *source.
  std::shared_ptr<Order> source;
  Order copy;
};

TEST_F(OrderCopy, KeepsIdStatusAndItemsInOrder) {
  EXPECT_EQ(copy, *source);
  ASSERT_EQ(copy.num_items(), 2);
  // Compares handles, not items: equal items at different addresses show that the copy is deep.
  for (int i = 0; i < 2; ++i) EXPECT_NE(copy.get_item(i), source->get_item(i)) << "item " << i;
}

TEST(OrderCopyOfAPointOfSaleOrder, KeepsTheDetailsNotesAndStations) {
  Order source(1000, OrderStatus::NEW);
  auto item = std::make_shared<Item>(1000, 1, ItemStatus::NEW, "Burger", 1);
  item->set_notes({"no onions"});
  item->set_station("grill");
  source.add_item(item);
  OrderDetails details;
  details.customer = "Ann";
  details.type = OrderType::TAKEOUT;
  details.priority = Priority::RUSH;
  source.set_details(details);
  const Order copy(source);
  EXPECT_EQ(copy, source);
  EXPECT_EQ(copy.get_details().customer, "Ann");
  EXPECT_EQ(copy.get_item(0)->get_notes(), std::vector<std::string>{"no onions"});
  // Changed after the copy was made, which must keep its own station.
  item->set_station("fryer");
  EXPECT_EQ(copy.get_item(0)->get_station(), "grill");
}

TEST_F(OrderCopy, ChangingTheCopysItemLeavesTheSourceAlone) {
  copy.get_item(0)->set_status(ItemStatus::DONE);
  EXPECT_EQ(source->get_item(0)->get_status(), ItemStatus::NEW);
}

TEST_F(OrderCopy, ChangingTheSourcesItemLeavesTheCopyAlone) {
  // Three kinds of change: an item's status, an item's order id, and a further item in the list
  // itself.
  source->get_item(1)->set_status(ItemStatus::DONE);
  source->get_item(1)->set_order_id(7);
  source->add_item(std::make_shared<Item>(1000, 12, ItemStatus::NEW, "rice ball", 3));
  EXPECT_EQ(copy.get_item(1)->get_status(), ItemStatus::IN_PROGRESS);
  EXPECT_EQ(copy.get_item(1)->get_order_id(), 1000);
  EXPECT_EQ(copy.num_items(), 2);
}

TEST(Order, GetItemOutsideTheListThrows) {
  const auto order = order_with({ItemStatus::NEW, ItemStatus::NEW});
  EXPECT_THROW(order->get_item(-1), std::out_of_range);
  // With two items the valid indexes are 0 and 1, so 2 is the first past the end.
  EXPECT_THROW(order->get_item(2), std::out_of_range);
  EXPECT_NO_THROW(order->get_item(1));
  EXPECT_THROW(Order(1, OrderStatus::NEW).get_item(0), std::out_of_range);
}

TEST(Order, AddItemSharesTheHandle) {
  Order order(1000, OrderStatus::NEW);
  auto item = std::make_shared<Item>(1000, 10, ItemStatus::NEW, "green tea", 2);
  order.add_item(item);
  item->set_status(ItemStatus::IN_PROGRESS);
  EXPECT_EQ(order.get_item(0), item);
  EXPECT_EQ(order.get_item(0)->get_status(), ItemStatus::IN_PROGRESS);
}

TEST(Order, KeepsDuplicateItemIdsAndForeignOrderIds) {
  Order order(1, OrderStatus::NEW);
  // add_item takes items as they come: a repeated item id or another order's id is neither refused
  // nor rewritten.
  order.add_item(std::make_shared<Item>(7, 10, ItemStatus::NEW, "a", 1));
  order.add_item(std::make_shared<Item>(1, 10, ItemStatus::DONE, "b", 2));
  ASSERT_EQ(order.num_items(), 2);
  EXPECT_EQ(order.get_item(0)->get_order_id(), 7);
  EXPECT_EQ(order.get_item(0)->get_description(), "a");
  EXPECT_EQ(order.get_item(1)->get_item_id(), 10);
  EXPECT_EQ(order.get_item(1)->get_description(), "b");
}

TEST(Order, FindItemGivesTheFirstWithTheIdOrNothing) {
  Order order(1, OrderStatus::NEW);
  order.add_item(std::make_shared<Item>(1, 11, ItemStatus::NEW, "a", 1));
  order.add_item(std::make_shared<Item>(1, 10, ItemStatus::NEW, "b", 1));
  order.add_item(std::make_shared<Item>(1, 10, ItemStatus::NEW, "c", 1));
  // Id 10 is at indexes 1 and 2, and the handle of the first is returned. An id that is not there
  // gives null, so callers have to test the result.
  EXPECT_EQ(order.find_item(10), order.get_item(1));
  EXPECT_EQ(order.find_item(11), order.get_item(0));
  EXPECT_EQ(order.find_item(12), nullptr);
  EXPECT_EQ(Order(2, OrderStatus::NEW).find_item(10), nullptr);
}

}  // namespace
