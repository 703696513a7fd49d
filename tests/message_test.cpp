/*
 * Checks how a Message is built and copied. Each constructor is compared field by field against
 * expected values, with defaults for whatever it does not set. The remaining tests cover ownership
 * of the order: the constructor shares the caller's pointer, while copying and assigning clone the
 * order and its items. These tests change the original order afterwards and look for the old
 * values in the copy. Assigning a message to itself must keep the shared pointer.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Every field of a message, for comparing whole messages in one go.
struct Fields {
  MessageType type;
  ClientMode mode;
  std::string text;
  // Presence only: a copied message holds a different pointer, so identity and contents are
  // checked in the tests themselves.
  bool has_order;
  // The message's own id, not that of the order it carries: a DISP_ORDER message holding order
  // 1000 still has -1 here.
  int order_id;
  OrderStatus order_status;
  int item_id;
  ItemStatus item_status;
};

Fields fields_of(const Message& m) {
  return {m.get_type(),     m.get_mode(),         m.get_text(),    m.get_order() != nullptr,
          m.get_order_id(), m.get_order_status(), m.get_item_id(), m.get_item_status()};
}

void expect_fields(const Message& m, const Fields& f) {
  EXPECT_EQ(m.get_type(), f.type);
  EXPECT_EQ(m.get_mode(), f.mode);
  EXPECT_EQ(m.get_text(), f.text);
  EXPECT_EQ(m.get_order() != nullptr, f.has_order);
  EXPECT_EQ(m.get_order_id(), f.order_id);
  EXPECT_EQ(m.get_order_status(), f.order_status);
  EXPECT_EQ(m.get_item_id(), f.item_id);
  EXPECT_EQ(m.get_item_status(), f.item_status);
}

// Builds a new order on every call, so changes made in one test cannot reach another.
std::shared_ptr<Order> sample_order() {
  auto order = std::make_shared<Order>(1000, OrderStatus::NEW);
  order->add_item(std::make_shared<Item>(1000, 10, ItemStatus::NEW, "green tea", 2));
  order->add_item(std::make_shared<Item>(1000, 11, ItemStatus::NEW, "rice ball", 3));
  return order;
}

struct ConstructorCase {
  Message message;
  Fields expected;
};

TEST(Message, ConstructorsFillTheirFieldsAndLeaveTheRestAtDefaults) {
  using CM = ClientMode;
  using MT = MessageType;
  using OS = OrderStatus;
  using IS = ItemStatus;
  // The vector copies its rows out of the initializer list, so these messages have also been
  // through the copy constructor.
  const std::vector<ConstructorCase> cases = {
      {Message(), {MT::INVALID, CM::INVALID, "", false, -1, OS::INVALID, -1, IS::INVALID}},
      {Message(MT::DISP_HEARTBEAT),
       {MT::DISP_HEARTBEAT, CM::INVALID, "", false, -1, OS::INVALID, -1, IS::INVALID}},
      {Message(MT::OK, "successful login"),
       {MT::OK, CM::INVALID, "successful login", false, -1, OS::INVALID, -1, IS::INVALID}},
      {Message(MT::LOGIN, CM::DISPLAY, "user/pw"),
       {MT::LOGIN, CM::DISPLAY, "user/pw", false, -1, OS::INVALID, -1, IS::INVALID}},
      {Message(MT::DISP_ORDER, sample_order()),
       {MT::DISP_ORDER, CM::INVALID, "", true, -1, OS::INVALID, -1, IS::INVALID}},
      {Message(MT::ORDER_UPDATE, 1000, OS::DELIVERED),
       {MT::ORDER_UPDATE, CM::INVALID, "", false, 1000, OS::DELIVERED, -1, IS::INVALID}},
      {Message(MT::ITEM_UPDATE, 1000, 10, IS::IN_PROGRESS),
       {MT::ITEM_UPDATE, CM::INVALID, "", false, 1000, OS::INVALID, 10, IS::IN_PROGRESS}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the failing row, counted from 0, since expect_fields reports the same lines for each
    // of them; row 4 is the one with an order.
    SCOPED_TRACE("row " + std::to_string(i));
    expect_fields(cases[i].message, cases[i].expected);
  }
}

TEST(Message, OrderConstructorSharesTheCallersOrder) {
  const auto order = sample_order();
  const Message m(MessageType::ORDER_NEW, order);
  EXPECT_EQ(m.get_order(), order);
}

TEST(Message, CopyConstructionCopiesTheOrderDeeply) {
  const auto order = sample_order();
  const Message source(MessageType::DISP_ORDER, order);
  const Message copy(source);
  ASSERT_NE(copy.get_order(), nullptr);
  EXPECT_NE(copy.get_order(), order);
  // A copy that cloned the order but shared its items would pass the check above and fail here.
  EXPECT_NE(copy.get_order()->get_item(0), order->get_item(0));

  order->get_item(0)->set_status(ItemStatus::DONE);
  order->set_status(OrderStatus::DONE);
  EXPECT_EQ(copy.get_order()->get_item(0)->get_status(), ItemStatus::NEW);
  EXPECT_EQ(copy.get_order()->get_status(), OrderStatus::NEW);
  EXPECT_EQ(copy.get_order()->num_items(), 2);
}

TEST(Message, CopyAssignmentCopiesEveryFieldAndTheOrderDeeply) {
  const auto order = sample_order();
  const Message source(MessageType::DISP_ORDER, order);
  // Starts with a mode and text that the source lacks, so the assignment must reset them to
  // INVALID and "".
  Message target(MessageType::LOGIN, ClientMode::UPDATER, "user/pw");
  target = source;
  const Fields expected = fields_of(source);
  expect_fields(target, expected);
  EXPECT_NE(target.get_order(), order);
  order->get_item(1)->set_status(ItemStatus::IN_PROGRESS);
  EXPECT_EQ(target.get_order()->get_item(1)->get_status(), ItemStatus::NEW);
}

TEST(Message, CopyOfAMessageWithoutOrderHasNoOrder) {
  // Starts with an order, which the assignment must drop rather than keep.
  Message target(MessageType::DISP_ORDER, sample_order());
  const Message source(MessageType::ITEM_UPDATE, 1000, 10, ItemStatus::DONE);
  target = source;
  expect_fields(target, fields_of(source));
  EXPECT_EQ(Message(source).get_order(), nullptr);
}

TEST(Message, SelfAssignmentChangesNothing) {
  const auto order = sample_order();
  Message m(MessageType::DISP_ORDER, order);
  const Fields before = fields_of(m);
  Message& alias = m;
  m = alias;
  expect_fields(m, before);
  // The message still shares the caller's order: self-assignment made no copy.
  EXPECT_EQ(m.get_order(), order);
}

}  // namespace
