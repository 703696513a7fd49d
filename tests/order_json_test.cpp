#include "wire/order_json.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct TimeCase {
  Timestamp at;
  const char* text;
};

TEST(OrderJson, TimesAreUtcWithMilliseconds) {
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798102800123, "2026-12-24T09:00:00.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},  // leap day
      {-1, "1969-12-31T23:59:59.999Z"},            // floor, not truncation
  };
  for (const auto& c : cases) EXPECT_EQ(to_rfc3339(c.at), c.text) << c.at;
  EXPECT_TRUE(time_json(kNotReached).is_null());
}

Order sample_order() {
  Order order(1000, OrderStatus::IN_PROGRESS);
  order.set_reached_at(OrderStatus::NEW, 1798102800000);
  order.set_reached_at(OrderStatus::IN_PROGRESS, 1798102801500);
  auto tea = std::make_shared<Item>(1000, 10, ItemStatus::IN_PROGRESS, "green \"tea\"", 2);
  tea->set_reached_at(ItemStatus::NEW, 1798102800000);
  tea->set_reached_at(ItemStatus::IN_PROGRESS, 1798102801500);
  order.add_item(tea);
  auto rice = std::make_shared<Item>(1000, 11, ItemStatus::NEW, "<b>rice</b>", 3);
  rice->set_reached_at(ItemStatus::NEW, 1798102800000);
  order.add_item(rice);
  return order;
}

TEST(OrderJson, OrderCarriesItsItemsAndTheTimeOfEachCurrentStatus) {
  const nlohmann::json expected = nlohmann::json::parse(R"({
    "order_id": 1000, "status": "IN_PROGRESS",
    "created_at": "2026-12-24T09:00:00.000Z", "updated_at": "2026-12-24T09:00:01.500Z",
    "items": [
      {"item_id": 10, "description": "green \"tea\"", "quantity": 2, "status": "IN_PROGRESS",
       "updated_at": "2026-12-24T09:00:01.500Z"},
      {"item_id": 11, "description": "<b>rice</b>", "quantity": 3, "status": "NEW",
       "updated_at": "2026-12-24T09:00:00.000Z"}]})");
  EXPECT_EQ(order_json(sample_order()), expected);
}

TEST(OrderJson, InvalidUtf8InADescriptionIsReplacedNotFatal) {
  Order order(1, OrderStatus::NEW);
  order.add_item(std::make_shared<Item>(1, 1, ItemStatus::NEW, "caf\xe9", 1));
  const std::string text = dump_json(order_json(order));
  EXPECT_NE(text.find("caf\xef\xbf\xbd"), std::string::npos) << text;
}

TEST(OrderJson, EachDisplayMessageBecomesItsEvent) {
  const Timestamp at = 1798102802000;
  const std::string at_text = "2026-12-24T09:00:02.000Z";
  struct Case {
    Message message;
    const char* name;
    nlohmann::json data;
  };
  const Case cases[] = {
      {Message(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::DONE), "item",
       {{"order_id", 1000}, {"item_id", 10}, {"status", "DONE"}, {"at", at_text}}},
      {Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::DELIVERED), "order_status",
       {{"order_id", 1000}, {"status", "DELIVERED"}, {"at", at_text}}},
      {Message(MessageType::DISP_ORDER, std::make_shared<Order>(sample_order())), "order",
       order_json(sample_order())},
  };
  for (const auto& c : cases) {
    std::string name;
    nlohmann::json data;
    ASSERT_TRUE(change_event_json(c.message, at, name, data)) << c.name;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(data, c.data) << c.name;
  }
  std::string name = "unchanged";
  nlohmann::json data;
  EXPECT_FALSE(change_event_json(Message(MessageType::DISP_HEARTBEAT), at, name, data));
  EXPECT_EQ(name, "unchanged");
}

TEST(OrderJson, OrdersListKeepsTheGivenOrder) {
  std::vector<std::shared_ptr<const Order>> orders{std::make_shared<const Order>(sample_order())};
  const auto json = orders_json(orders);
  ASSERT_EQ(json.at("orders").size(), 1u);
  EXPECT_EQ(json["orders"][0]["order_id"], 1000);
  EXPECT_EQ(orders_json({}), nlohmann::json::parse(R"({"orders":[]})"));
}

}  // namespace
