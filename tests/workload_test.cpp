/*
 * Drives a Workload without a network by playing the server: it pulls requests, feeds back answers
 * and checks both the request sequence and the display keys predicted from each accepted answer.
 * Calls alternate strictly, next_request and then take_answer, because an answer applies to the
 * request last handed out. The later tests check the free functions that turn replies into answers
 * and display messages into comparable keys.
 */
#include "workload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/item.h"

namespace {

const std::string kMarker = "lg1234abcd";

DisplayKey order_update(int id, OrderStatus s) {
  // Item 0 marks a key that concerns the order as a whole.
  return display_key(MessageType::DISP_ORDER_UPDATE, id, 0, static_cast<int>(s));
}
DisplayKey item_update(int id, int item, ItemStatus s) {
  return display_key(MessageType::DISP_ITEM_UPDATE, id, item, static_cast<int>(s));
}

// An accepted request's answer: with the new id for an ORDER_NEW.
Answer accepted(int created_id = 0) {
  // A created_id of 0 means that no order was created, the same value answer_of_reply gives for
  // such replies.
  return Answer{true, created_id, "ok"};
}

// Answers every request as a correct server would and collects the display
// messages the workload predicts, for one whole order.
struct Cycle {
  std::shared_ptr<Order> sent_order;
  std::vector<Message> requests;
  std::vector<DisplayKey> caused;
};

Cycle run_one_order(Workload& w, int id) {
  Cycle c;
  const Message& first = w.next_request();
  // The order and the message are copied before take_answer moves the workload on, since first is
  // only a reference.
  c.sent_order = std::make_shared<Order>(*first.get_order());
  c.requests.push_back(first);
  EXPECT_TRUE(w.take_answer(accepted(id), c.caused));
  // Orders hold at most 5 items, so at most 2 * 5 + 1 = 11 requests follow the creation; the bound
  // of 20 only stops a workload that never finishes.
  for (int guard = 0; guard < 20 && !w.between_orders(); ++guard) {
    c.requests.push_back(w.next_request());
    EXPECT_TRUE(w.take_answer(accepted(), c.caused));
  }
  return c;
}

TEST(Workload, NewOrderIsValidAndCarriesTheMarker) {
  Workload w(7, kMarker);
  const Message& m = w.next_request();
  ASSERT_EQ(m.get_type(), MessageType::ORDER_NEW);
  auto order = m.get_order();
  EXPECT_EQ(order->get_order_id(), 1);
  ASSERT_GE(order->num_items(), 1);
  ASSERT_LE(order->num_items(), 5);
  EXPECT_NE(order->get_item(0)->get_description().find(kMarker), std::string::npos);
  for (int i = 0; i < order->num_items(); ++i)
    EXPECT_EQ(order->get_item(i)->get_status(), ItemStatus::NEW);
}

TEST(Workload, OrderCycleAdvancesEveryItemTwiceThenDelivers) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    Workload w(seed, kMarker);
    Cycle c = run_one_order(w, 1000);
    int n = c.sent_order->num_items();
    // One creation, two updates per item and one delivery: 3 items give 8 requests.
    ASSERT_EQ(c.requests.size(), static_cast<std::size_t>(2 + 2 * n)) << "seed " << seed;
    EXPECT_EQ(c.requests.back().get_type(), MessageType::ORDER_UPDATE);
    EXPECT_EQ(c.requests.back().get_order_status(), OrderStatus::DELIVERED);
    // The id comes from the answer to the creation, not from the id 1 that the new order was sent
    // with.
    EXPECT_EQ(c.requests.back().get_order_id(), 1000);
    EXPECT_TRUE(w.between_orders());
  }
}

TEST(Workload, PredictsTheDisplayMessagesOfTheServerRules) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    Workload w(seed, kMarker);
    Cycle c = run_one_order(w, 1005);
    std::vector<DisplayKey> expected{display_key(MessageType::DISP_ORDER, 1005, 0, 0)};
    int n = c.sent_order->num_items();
    for (int i = 0; i < n; ++i) {
      int item = c.sent_order->get_item(i)->get_item_id();
      expected.push_back(item_update(1005, item, ItemStatus::IN_PROGRESS));
      // The first item to start also starts the order, and the last one done completes it. With a
      // single item both happen in the same pass, giving 6 keys in all with the creation and the
      // delivery.
      if (i == 0) expected.push_back(order_update(1005, OrderStatus::IN_PROGRESS));
      expected.push_back(item_update(1005, item, ItemStatus::DONE));
      if (i == n - 1) expected.push_back(order_update(1005, OrderStatus::DONE));
    }
    expected.push_back(order_update(1005, OrderStatus::DELIVERED));
    // Compares order as well as content, and relies on take_answer appending to caused rather than
    // replacing it.
    EXPECT_EQ(c.caused, expected) << "seed " << seed << ", " << n << " items";
  }
}

TEST(Workload, ErrorReplyAbandonsTheOrderAndCausesNothing) {
  Workload w(3, kMarker);
  std::vector<DisplayKey> caused;
  w.next_request();
  ASSERT_TRUE(w.take_answer(accepted(1000), caused));
  w.next_request();
  // Drops the key predicted for the accepted creation, so that anything found below comes from the
  // error.
  caused.clear();
  EXPECT_FALSE(w.take_answer(
      answer_of_reply(Message(MessageType::ERROR, std::string("No order with id 1000"))), caused));
  EXPECT_TRUE(caused.empty());
  EXPECT_TRUE(w.between_orders());
  EXPECT_EQ(w.next_request().get_type(), MessageType::ORDER_NEW);
}

// What a TCP updater's reply tells the workload: OK or not, and the id of a
// created order.
TEST(Workload, AnswerOfAReplyTakesTheCreatedIdFromItsText) {
  struct Case {
    Message reply;
    bool accepted;
    int created_id;
  };
  // A number in the text is not enough: "Order 1000 delivered" yields 0, and an ERROR yields 0
  // even with the creation wording.
  const Case cases[] = {
      {Message(MessageType::OK, std::string("Created order id 1000")), true, 1000},
      {Message(MessageType::OK, std::string("successful item update")), true, 0},
      {Message(MessageType::OK, std::string("Order 1000 delivered")), true, 0},
      {Message(MessageType::ERROR, std::string("Created order id 1000")), false, 0},
      {Message(MessageType::ERROR, std::string("No order with id 1000")), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.get_text());
    const Answer answer = answer_of_reply(c.reply);
    EXPECT_EQ(answer.accepted, c.accepted);
    EXPECT_EQ(answer.created_id, c.created_id);
    EXPECT_EQ(answer.text, c.reply.get_text());
  }
}

TEST(Workload, DisplayKeyOfIgnoresOrdersWithoutTheMarker) {
  auto ours = std::make_shared<Order>(1001, OrderStatus::NEW);
  ours->add_item(std::make_shared<Item>(1001, 10, ItemStatus::NEW, "udon " + kMarker, 1));
  auto older = std::make_shared<Order>(900, OrderStatus::NEW);
  // Shares the "lg" prefix with kMarker but differs after it, so a match on the prefix alone would
  // fail here.
  older->add_item(std::make_shared<Item>(900, 10, ItemStatus::NEW, "udon lg00000000", 1));
  EXPECT_EQ(display_key_of(Message(MessageType::DISP_ORDER, ours), kMarker),
            display_key(MessageType::DISP_ORDER, 1001, 0, 0));
  // Key 0 means that the message is not one to wait for, as with the heartbeat below.
  EXPECT_EQ(display_key_of(Message(MessageType::DISP_ORDER, older), kMarker), 0u);
  EXPECT_EQ(display_key_of(Message(MessageType::DISP_HEARTBEAT), kMarker), 0u);
  // An item update carries no description to search for the marker, so its key is built from the
  // ids and status alone.
  EXPECT_EQ(
      display_key_of(Message(MessageType::DISP_ITEM_UPDATE, 5, 11, ItemStatus::DONE), kMarker),
      item_update(5, 11, ItemStatus::DONE));
  EXPECT_NE(item_update(5, 11, ItemStatus::DONE), item_update(5, 11, ItemStatus::IN_PROGRESS));
  EXPECT_NE(item_update(5, 11, ItemStatus::DONE), order_update(5, OrderStatus::DONE));
}

}  // namespace
