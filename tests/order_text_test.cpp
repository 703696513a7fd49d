/*
 * Checks the text form of orders and items on the wire, where commas divide an order's three
 * fields, semicolons its items and colons an item's five fields. encode_order and encode_item
 * append that text without checking values, while decode_order and decode_item throw
 * InvalidMessage at the first check that fails. Nothing escapes a separator, so a description with
 * a comma, colon or semicolon is refused on decoding. Displays get another form, from
 * append_display_description and encode_display_order, which adds the notes and swaps separators
 * for look-alikes so that the line still decodes.
 */
#include "wire/order_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "message.h"
#include "model_equality.h"
#include "wire/codec.h"

namespace {

// An item reads order id, item id, status, description, quantity: 1:10:NEW:green tea:2 is two of
// item 10 in order 1.
const char* const new_order_text = "1,NEW,1:10:NEW:green tea:2;1:11:NEW:rice ball:3";
const char* const registered_order_text =
    "1000,IN_PROGRESS,1000:10:IN_PROGRESS:green tea:2;1000:11:NEW:rice ball:3";

class WorkedExample : public ::testing::Test {
 protected:
  WorkedExample() : order(std::make_shared<Order>(1, OrderStatus::NEW)) {
    order->add_item(std::make_shared<Item>(1, 10, ItemStatus::NEW, "green tea", 2));
    order->add_item(std::make_shared<Item>(1, 11, ItemStatus::NEW, "rice ball", 3));
  }

  std::shared_ptr<Order> order;
};

TEST_F(WorkedExample, EncodesToTheExactText) {
  std::string out;
  encode_order(order, out);
  EXPECT_EQ(out, new_order_text);
}

TEST_F(WorkedExample, EncodesTheRegisteredOrderAfterIdsAndStatusesChange) {
  order->set_order_id(1000);
  order->set_status(OrderStatus::IN_PROGRESS);
  // An item writes an order id of its own, so the items have to be renumbered along with the order
  // for the text to agree.
  for (int i = 0; i < order->num_items(); ++i) order->get_item(i)->set_order_id(1000);
  order->get_item(0)->set_status(ItemStatus::IN_PROGRESS);
  std::string out;
  encode_order(order, out);
  EXPECT_EQ(out, registered_order_text);
}

TEST_F(WorkedExample, DecodesBackToAnEqualOrder) {
  EXPECT_EQ(*decode_order(new_order_text), *order);
}

TEST_F(WorkedExample, EncodingAppendsToWhatTheOutputHolds) {
  std::string out = "ORDER_NEW|";
  encode_order(order, out);
  EXPECT_EQ(out, std::string("ORDER_NEW|") + new_order_text);
  std::string item_out = "x";
  encode_item(order->get_item(1), item_out);
  EXPECT_EQ(item_out, "x1:11:NEW:rice ball:3");
}

TEST(ItemText, EmptyDescriptionRoundTrips) {
  std::string out;
  encode_item(std::make_shared<Item>(1, 10, ItemStatus::NEW, "", 2), out);
  EXPECT_EQ(out, "1:10:NEW::2");
  EXPECT_EQ(decode_item(out)->get_description(), "");
}

TEST(ItemText, ValuesTheDecoderRefusesStillEncode) {
  std::string out;
  // 9 is no ItemStatus, and -1 and 0 are out of range for an id and a quantity. The encoder writes
  // them regardless; refusing is left to the decoder.
  encode_item(std::make_shared<Item>(-1, 10, static_cast<ItemStatus>(9), "tea", 0), out);
  EXPECT_EQ(out, "-1:10:<invalid>:tea:0");
  EXPECT_THROW(decode_item(out), InvalidMessage);
}

TEST(ItemText, DescriptionIsKeptVerbatim) {
  // The blanks around the text and the tab inside it belong to the description: nothing is
  // trimmed.
  const auto item = decode_item("3:4:DONE:  spaced\tout :5");
  EXPECT_EQ(item->get_order_id(), 3);
  EXPECT_EQ(item->get_item_id(), 4);
  EXPECT_EQ(item->get_status(), ItemStatus::DONE);
  EXPECT_EQ(item->get_description(), "  spaced\tout ");
  EXPECT_EQ(item->get_quantity(), 5);
}

TEST(OrderText, ItemsKeepTheirOwnOrderIdsAndRepeatedItemIds) {
  const auto order = decode_order("1,DONE,7:10:DONE:green tea:2;1:10:NEW:tea:1");
  EXPECT_EQ(order->get_order_id(), 1);
  EXPECT_EQ(order->get_status(), OrderStatus::DONE);
  ASSERT_EQ(order->num_items(), 2);
  EXPECT_EQ(order->get_item(0)->get_order_id(), 7);
  EXPECT_EQ(order->get_item(1)->get_item_id(), 10);
}

TEST(OrderText, AcceptsEveryStoredAndDeliveredStatus) {
  for (const std::string status : {"NEW", "IN_PROGRESS", "DONE", "DELIVERED"}) {
    SCOPED_TRACE(status);
    EXPECT_NO_THROW(decode_order("5," + status + ",5:1:NEW:a:1"));
  }
}

struct RefusalCase {
  std::string text;
  std::string error;
};

// decode is a plain function pointer, so the callers pass lambdas that capture nothing and drop
// the decoded result. A text that decodes counts as a failure, and an exception other than
// InvalidMessage ends the test.
void expect_refusals(const std::vector<RefusalCase>& cases, void (*decode)(const std::string&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    try {
      decode(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidMessage& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(ItemText, RefusalsReportTheFirstFailedCheck) {
  const std::string fields = "wrong number of fields in encoded Item";
  const std::string number = "invalid int value in encoded Item";
  const std::string status = "invalid item status";
  // The checks run in order: number of fields, then the numbers, then the status.
  // 1:0:FINISHED:green tea:2 is wrong twice and is reported for its number; 1:10:FINISHED:green
  // tea:2 gets as far as the status. A colon in the description makes six fields, and 2147483648
  // is one more than an int holds.
  expect_refusals(
      {
          {"", fields},
          {"1:10:NEW:green tea", fields},
          {"1:10:NEW:green:tea:2", fields},
          {"0:10:NEW:green tea:2", number},
          {"1:0:NEW:green tea:2", number},
          {"1:10:NEW:green tea:0", number},
          {"1:10:NEW:green tea:-2", number},
          {"1:10x:NEW:green tea:2", number},
          {"1:10:NEW:green tea:2 ", number},
          {"2147483648:10:NEW:green tea:2", number},
          {"1:0:FINISHED:green tea:2", number},
          {"1:10:FINISHED:green tea:2", status},
          {"1:10:new:green tea:2", status},
          {"1:10:INVALID:green tea:2", status},
          {"1:10:DELIVERED:green tea:2", status},
      },
      [](const std::string& text) { decode_item(text); });
}

TEST(OrderText, RefusalsReportTheFirstFailedCheck) {
  // Fields are counted first, then come id, status and items, so a text starting x,SHIPPED is
  // reported for its id. Nothing after the second comma means an order without items, but a
  // semicolon at the end starts an empty item and gives the item's field error. The last row is
  // reported for BAD, not for the x after it.
  expect_refusals(
      {
          {"", "wrong number of fields in encoded Order"},
          {"1,NEW", "wrong number of fields in encoded Order"},
          {"1,NEW,1:10:NEW:green, tea:2", "wrong number of fields in encoded Order"},
          {"x,SHIPPED,1:10:NEW:green tea:2", "invalid order id"},
          {"0,NEW,1:10:NEW:green tea:2", "invalid order id"},
          {" ,NEW,1:10:NEW:green tea:2", "invalid order id"},
          {"1,SHIPPED,1:10:NEW:green tea:2", "invalid order status 'SHIPPED'"},
          {"1,new,", "invalid order status 'new'"},
          {"1,INVALID,1:10:NEW:green tea:2", "invalid order status 'INVALID'"},
          {"1,,1:10:NEW:green tea:2", "invalid order status ''"},
          {"1,NEW,", "order must have at least one item"},
          {"1,NEW,1:10:NEW:green tea:2;", "wrong number of fields in encoded Item"},
          {"1,NEW,1:10:NEW:green;tea:2", "wrong number of fields in encoded Item"},
          {"1,NEW,1:10:NEW:green tea:2;1:11:NEW:rice ball:0", "invalid int value in encoded Item"},
          {"1,NEW,1:10:DONE:a:1;1:11:BAD:b:1;x", "invalid item status"},
      },
      [](const std::string& text) { decode_order(text); });
}

// What a display is sent of an item: description and notes, each wire
// separator as its fullwidth look-alike.
TEST(DisplayText, NotesFollowTheDescriptionAndSeparatorsBecomeLookAlikes) {
  struct Case {
    std::string description;
    std::vector<std::string> notes;
    std::string shown;
  };
  // Notes go in brackets after the description, joined by a slash; without notes there are no
  // brackets. Brackets and slashes within the texts stay as they are, for they divide nothing on
  // the wire.
  const Case cases[] = {
      {"green tea", {}, "green tea"},
      {"", {}, ""},
      {"Burger", {"no onions"}, "Burger (no onions)"},
      {"Burger", {"no onions", "extra cheese"}, "Burger (no onions / extra cheese)"},
      {"Burger, no onions", {}, "Burger\xef\xbc\x8c no onions"},           // U+FF0C
      {"Table 5: Salmon", {}, "Table 5\xef\xbc\x9a Salmon"},               // U+FF1A
      {"a;b|c", {}, "a\xef\xbc\x9b" "b\xef\xbd\x9c" "c"},                  // U+FF1B, U+FF5C
      {"Tea", {"milk: oat", "a|b"}, "Tea (milk\xef\xbc\x9a oat / a\xef\xbd\x9c" "b)"},
      {"caf\xc3\xa9 \xf0\x9f\x8d\x94", {"(x) / y"}, "caf\xc3\xa9 \xf0\x9f\x8d\x94 ((x) / y)"},
  };
  for (const auto& c : cases) {
    Item item(1000, 1, ItemStatus::NEW, c.description, 1);
    item.set_notes(c.notes);
    std::string shown = "x";
    append_display_description(item, shown);
    EXPECT_EQ(shown, "x" + c.shown) << c.description;
    // The size is in bytes and covers the appended text alone: a;b|c is 5 bytes, but its two
    // look-alikes take 3 each, which makes 9.
    EXPECT_EQ(display_description_size(item), c.shown.size()) << c.description;
  }
}

// An order with free text goes to a display as a DISP_ORDER line that the
// codec decodes as before, each item with its shown text; ORDER_NEW keeps
// the text as it is (an updater's order is refused by the server as ever).
TEST(DisplayText, ADisplaysOrderLineDecodesWithTheShownTexts) {
  auto order = std::make_shared<Order>(1000, OrderStatus::NEW);
  auto burger = std::make_shared<Item>(1000, 1, ItemStatus::NEW, "Burger, no onions", 2);
  burger->set_notes({"extra: cheese"});
  burger->set_station("grill");
  order->add_item(burger);
  order->add_item(std::make_shared<Item>(1000, 2, ItemStatus::DONE, "Fries; large", 1));
  std::string line;
  Wire::encode(Message(MessageType::DISP_ORDER, order), line);
  // The station is not on the line, and the notes are there as part of the description. With the
  // separators swapped, the commas, colons and semicolons left are the real ones, so the line
  // splits into two items again.
  EXPECT_EQ(line,
            "DISP_ORDER|1000,NEW,1000:1:NEW:Burger\xef\xbc\x8c no onions (extra\xef\xbc\x9a "
            "cheese):2;1000:2:DONE:Fries\xef\xbc\x9b large:1");
  Message decoded;
  Wire::decode(line, decoded);
  ASSERT_EQ(decoded.get_order()->num_items(), 2);
  std::string shown;
  append_display_description(*burger, shown);
  EXPECT_EQ(decoded.get_order()->get_item(0)->get_description(), shown);
  EXPECT_EQ(decoded.get_order()->get_item(1)->get_quantity(), 1);

  std::string request;
  Wire::encode(Message(MessageType::ORDER_NEW, order), request);
  // Here the comma and the semicolon stay raw and the notes are left out.
  EXPECT_EQ(request, "ORDER_NEW|1000,NEW,1000:1:NEW:Burger, no onions:2;1000:2:DONE:Fries; large:1");
}

// An order that came over TCP has no notes and no separator: a display gets
// exactly the text it always did, byte for byte.
TEST(DisplayText, AnOrderFromTheWireIsSentAsItCame) {
  // The last text already holds a fullwidth colon, ef bc 9a, which passes through unchanged, and
  // an item with an empty description.
  for (const char* text : {registered_order_text, "7,DONE,7:1:DONE:  spaced\tout :5",
                           "8,NEW,8:1:NEW:caf\xc3\xa9 \xef\xbc\x9a:1;8:2:NEW::3"}) {
    const auto order = decode_order(text);
    std::string plain;
    encode_order(order, plain);
    std::string shown;
    encode_display_order(order, shown);
    EXPECT_EQ(shown, plain) << text;
    EXPECT_EQ(shown, text);
  }
}

}  // namespace
