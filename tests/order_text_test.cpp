#include "wire/order_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "model_equality.h"

namespace {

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
  encode_item(std::make_shared<Item>(-1, 10, static_cast<ItemStatus>(9), "tea", 0), out);
  EXPECT_EQ(out, "-1:10:<invalid>:tea:0");
  EXPECT_THROW(decode_item(out), InvalidMessage);
}

TEST(ItemText, DescriptionIsKeptVerbatim) {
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

}  // namespace
