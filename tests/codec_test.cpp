/*
 * Pins down the text form of messages in both directions, with one table of messages and their
 * lines and another of lines that decode refuses, each with its exact error. The first table
 * serves for encoding and for a round trip through decode; the second is run once for the error
 * texts and once to show that a failed decode changes nothing. Further tests cover appending to
 * the output, values that encode writes unchecked and number forms that decode accepts.
 */
#include "wire/codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "model_equality.h"

namespace {

// Builds a new order at each call, so tests can compare by value with an untouched one and tell a
// decoded order from its source by pointer.
std::shared_ptr<Order> sample_order() {
  auto order = std::make_shared<Order>(1, OrderStatus::NEW);
  order->add_item(std::make_shared<Item>(1, 10, ItemStatus::NEW, "green tea", 2));
  order->add_item(std::make_shared<Item>(1, 11, ItemStatus::NEW, "rice ball", 3));
  return order;
}

// Compares every field, orders by value.
void expect_same(const Message& got, const Message& want) {
  EXPECT_EQ(got.get_type(), want.get_type());
  EXPECT_EQ(got.get_mode(), want.get_mode());
  EXPECT_EQ(got.get_text(), want.get_text());
  // Both messages must have an order or both lack one. On a mismatch the helper returns here,
  // before a null order could be dereferenced below; the calling test goes on.
  ASSERT_EQ(got.get_order() != nullptr, want.get_order() != nullptr);
  if (want.get_order()) {
    EXPECT_EQ(*got.get_order(), *want.get_order());
  }
  EXPECT_EQ(got.get_order_id(), want.get_order_id());
  EXPECT_EQ(got.get_order_status(), want.get_order_status());
  EXPECT_EQ(got.get_item_id(), want.get_item_id());
  EXPECT_EQ(got.get_item_status(), want.get_item_status());
}

std::string encoded(const Message& m) {
  std::string out;
  Wire::encode(m, out);
  return out;
}

struct LineCase {
  Message message;
  std::string line;
};

// One message of every type, with the line it travels as.
std::vector<LineCase> every_type() {
  using MT = MessageType;
  return {
      {Message(MT::LOGIN, ClientMode::UPDATER, "alice/secret"), "LOGIN|UPDATER|alice/secret"},
      {Message(MT::LOGIN, ClientMode::DISPLAY, ""), "LOGIN|DISPLAY|"},
      {Message(MT::QUIT, "bye"), "QUIT|bye"},
      {Message(MT::ORDER_NEW, sample_order()),
       "ORDER_NEW|1,NEW,1:10:NEW:green tea:2;1:11:NEW:rice ball:3"},
      {Message(MT::ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS),
       "ITEM_UPDATE|1000|10|IN_PROGRESS"},
      {Message(MT::ORDER_UPDATE, 1000, OrderStatus::DELIVERED), "ORDER_UPDATE|1000|DELIVERED"},
      {Message(MT::OK, "successful login"), "OK|successful login"},
      {Message(MT::ERROR, "invalid username/password"), "ERROR|invalid username/password"},
      {Message(MT::OK, ""), "OK|"},
      {Message(MT::DISP_ORDER, sample_order()),
       "DISP_ORDER|1,NEW,1:10:NEW:green tea:2;1:11:NEW:rice ball:3"},
      {Message(MT::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::DONE), "DISP_ITEM_UPDATE|1000|10|DONE"},
      {Message(MT::DISP_ORDER_UPDATE, 1000, OrderStatus::IN_PROGRESS),
       "DISP_ORDER_UPDATE|1000|IN_PROGRESS"},
      {Message(MT::DISP_HEARTBEAT), "DISP_HEARTBEAT"},
      {Message(MT::ITEM_UPDATE, 2147483647, 1, ItemStatus::NEW), "ITEM_UPDATE|2147483647|1|NEW"},
  };
}

TEST(Codec, EncodesEveryTypeToItsLine) {
  for (const auto& c : every_type()) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(encoded(c.message), c.line);
  }
}

// Comparing fields rather than lines also covers those a line does not carry, such as the order id
// of a QUIT, which must match a newly made message.
TEST(Codec, EveryTypeSurvivesARoundTrip) {
  for (const auto& c : every_type()) {
    SCOPED_TRACE(c.line);
    Message decoded;
    Wire::decode(encoded(c.message), decoded);
    expect_same(decoded, c.message);
  }
}

TEST(Codec, DecodedOrderIsNewAndKeepsItemOrder) {
  const auto order = sample_order();
  Message decoded;
  Wire::decode(encoded(Message(MessageType::DISP_ORDER, order)), decoded);
  ASSERT_NE(decoded.get_order(), nullptr);
  // Decode builds an order of its own instead of handing back the one that was encoded, so the
  // pointers differ while the contents agree.
  EXPECT_NE(decoded.get_order(), order);
  ASSERT_EQ(decoded.get_order()->num_items(), 2);
  EXPECT_EQ(decoded.get_order()->get_item(0)->get_item_id(), 10);
  EXPECT_EQ(decoded.get_order()->get_item(1)->get_description(), "rice ball");
}

// Encode does not validate: order id -1, item id 0 and status INVALID go out as they are, and a
// status outside the enum becomes "<invalid>". A '|' in a text is not escaped, so "a|b" travels as
// two fields, and decode refuses the line because it counts three fields where OK has two.
TEST(Codec, DefaultsAndUnescapedTextsAreWrittenAsTheyAre) {
  EXPECT_EQ(encoded(Message(MessageType::ITEM_UPDATE, -1, 0, ItemStatus::INVALID)),
            "ITEM_UPDATE|-1|0|INVALID");
  EXPECT_EQ(encoded(Message(MessageType::ORDER_UPDATE, 5, static_cast<OrderStatus>(9))),
            "ORDER_UPDATE|5|<invalid>");
  const std::string line = encoded(Message(MessageType::OK, "a|b"));
  EXPECT_EQ(line, "OK|a|b");
  Message decoded;
  EXPECT_THROW(Wire::decode(line, decoded), InvalidMessage);
}

TEST(Codec, EncodeAppendsToTheOutput) {
  std::string out = "0016";
  Wire::encode(Message(MessageType::QUIT, "bye"), out);
  EXPECT_EQ(out, "0016QUIT|bye");
}

TEST(Codec, EncodingAnOrderWithoutItemsFailsAndAppendsNothing) {
  for (MessageType type : {MessageType::ORDER_NEW, MessageType::DISP_ORDER}) {
    // Stands for text already in the output, which must survive the exception with no part of a
    // message behind it.
    std::string out = "kept";
    try {
      Wire::encode(Message(type, std::make_shared<Order>(1, OrderStatus::NEW)), out);
      ADD_FAILURE() << "encoded an empty order";
    } catch (const InvalidMessage& e) {
      EXPECT_STREQ(e.what(), "order must have at least one item");
    }
    EXPECT_EQ(out, "kept");
  }
}

// The check is an assertion, which NDEBUG removes, so such a build skips the test. EXPECT_DEATH
// runs the statement in a child process and looks for INVALID in its error output.
TEST(Codec, EncodingTypeInvalidIsAnAssertion) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out in this build";
#else
  EXPECT_DEATH(encoded(Message()), "INVALID");
#endif
}

TEST(Codec, DecodesLenientIntegersAndEmptyTexts) {
  Message m;
  // Numbers may have a leading blank or a plus sign: " 5" is read as 5 and "+1" as 1.
  Wire::decode("ITEM_UPDATE| 5|+1|DONE", m);
  expect_same(m, Message(MessageType::ITEM_UPDATE, 5, 1, ItemStatus::DONE));
  // m still holds the ids of the line before, so this comparison also shows that they are reset.
  Wire::decode("QUIT|", m);
  expect_same(m, Message(MessageType::QUIT, ""));
  Wire::decode("LOGIN|DISPLAY|", m);
  expect_same(m, Message(MessageType::LOGIN, ClientMode::DISPLAY, ""));
  Wire::decode("ORDER_UPDATE|7|DELIVERED", m);
  expect_same(m, Message(MessageType::ORDER_UPDATE, 7, OrderStatus::DELIVERED));
}

TEST(Codec, SuccessfulDecodeReplacesEveryField) {
  // Starts with an order and decodes a type that has none, so an order left over from before would
  // show.
  Message m(MessageType::DISP_ORDER, sample_order());
  Wire::decode("DISP_ITEM_UPDATE|1000|10|IN_PROGRESS", m);
  expect_same(m, Message(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS));
  EXPECT_EQ(m.get_order(), nullptr);
}

struct RefusalCase {
  std::string line;
  std::string error;
};

const std::vector<RefusalCase>& refusals() {
  // Fields are the parts between bars, so a trailing '|' adds an empty one: "DISP_HEARTBEAT|" has
  // two where one is wanted. Numbers are checked before statuses: "ITEM_UPDATE|x|1|BAD" reports
  // the number and "ORDER_UPDATE|x|SHIPPED" the order id. Ids start at 1, and 2147483648 is one
  // more than a 32-bit int can hold.
  static const std::vector<RefusalCase> cases = {
      {"", "empty message"},
      {"|", "invalid message type "},
      {"login|UPDATER|", "invalid message type login"},
      {"INVALID", "invalid message type INVALID"},
      {"HELLO|x", "invalid message type HELLO"},
      {"QUIT", "incorrect number of fields for QUIT message"},
      {"QUIT|a|b", "incorrect number of fields for QUIT message"},
      {"OK|a|b", "incorrect number of fields for OK message"},
      {"ERROR", "incorrect number of fields for ERROR message"},
      {"DISP_HEARTBEAT|", "incorrect number of fields for DISP_HEARTBEAT message"},
      {"LOGIN|UPDATER", "incorrect number of fields for LOGIN message"},
      {"ORDER_NEW", "incorrect number of fields for ORDER_NEW message"},
      {"DISP_ORDER|1,NEW,1:10:NEW:a:1|", "incorrect number of fields for DISP_ORDER message"},
      {"ITEM_UPDATE|5|1", "incorrect number of fields for ITEM_UPDATE message"},
      {"DISP_ITEM_UPDATE|5|1|DONE|", "incorrect number of fields for DISP_ITEM_UPDATE message"},
      {"ORDER_UPDATE|5", "incorrect number of fields for ORDER_UPDATE message"},
      {"DISP_ORDER_UPDATE|5|DONE|", "incorrect number of fields for DISP_ORDER_UPDATE message"},
      {"LOGIN|ADMIN|", "invalid client mode in LOGIN message"},
      {"LOGIN|INVALID|", "invalid client mode in LOGIN message"},
      {"LOGIN|updater|a/b", "invalid client mode in LOGIN message"},
      {"ITEM_UPDATE|0|1|DONE", "invalid int value in encoded message"},
      {"ITEM_UPDATE|-3|1|DONE", "invalid int value in encoded message"},
      {"ITEM_UPDATE|5|1x|DONE", "invalid int value in encoded message"},
      {"ITEM_UPDATE|2147483648|1|DONE", "invalid int value in encoded message"},
      {"ITEM_UPDATE|5||DONE", "invalid int value in encoded message"},
      {"ITEM_UPDATE|x|1|BAD", "invalid int value in encoded message"},
      {"DISP_ITEM_UPDATE|5|0|DONE", "invalid int value in encoded message"},
      {"ITEM_UPDATE|5|1|done", "invalid item status"},
      {"ITEM_UPDATE|5|1|INVALID", "invalid item status"},
      {"ITEM_UPDATE|5|1|DELIVERED", "invalid item status"},
      {"DISP_ITEM_UPDATE|5|1|", "invalid item status"},
      {"ORDER_UPDATE|0|DONE", "invalid order id"},
      {"ORDER_UPDATE|x|SHIPPED", "invalid order id"},
      {"DISP_ORDER_UPDATE|2147483648|DONE", "invalid order id"},
      {"ORDER_UPDATE|7|SHIPPED", "invalid order status"},
      {"ORDER_UPDATE|7|INVALID", "invalid order status"},
      {"DISP_ORDER_UPDATE|7|new", "invalid order status"},
      {"ORDER_NEW|1,NEW,", "order must have at least one item"},
      {"ORDER_NEW|1,SHIPPED,1:10:NEW:a:1", "invalid order status 'SHIPPED'"},
      {"DISP_ORDER|1,NEW,1:10:NEW:a", "wrong number of fields in encoded Item"},
      {"ORDER_NEW|1,NEW,1:10:NEW:a:0", "invalid int value in encoded Item"},
      {"ORDER_NEW|0,NEW,1:10:NEW:a:1", "invalid order id"},
      {"ORDER_NEW|", "wrong number of fields in encoded Order"},
  };
  return cases;
}

TEST(Codec, EveryRefusalHasItsExactText) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE("line: \"" + c.line + "\"");
    Message m;
    try {
      Wire::decode(c.line, m);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidMessage& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(Codec, FailedDecodeLeavesTheMessageAsItWas) {
  const auto order = sample_order();
  // One message goes through all the refusals in turn, so a change left behind by one line would
  // fail the checks that follow it.
  Message m(MessageType::DISP_ORDER, order);
  for (const auto& c : refusals()) {
    SCOPED_TRACE("line: \"" + c.line + "\"");
    EXPECT_THROW(Wire::decode(c.line, m), InvalidMessage);
    EXPECT_EQ(m.get_type(), MessageType::DISP_ORDER);
    EXPECT_EQ(m.get_order(), order);
    // These are the values a DISP_ORDER message has in fields it does not use.
    // "ITEM_UPDATE|5|1|done" fails only at its last field, and the 5 read before that must not
    // have been stored.
    EXPECT_EQ(m.get_order_id(), -1);
    EXPECT_EQ(m.get_item_status(), ItemStatus::INVALID);
  }
  // Equal pointers cannot show a change inside the order, so its contents are compared with a
  // fresh sample.
  EXPECT_EQ(*order, *sample_order());
}

}  // namespace
