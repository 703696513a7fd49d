/*
 * Checks the JSON form of orders in both directions, and the events that messages to displays
 * become. order_json and orders_json write orders, order_from_json reads one back, to_rfc3339 and
 * from_rfc3339 do the same for times, and change_event_json turns a message, a time and optionally
 * an amendment into an event name and its data. sample_order and full_order supply the test
 * orders: the first has mixed statuses and no optional fields, the second fills those fields in.
 * Times are milliseconds since 1970 in UTC, and a time not known is written as null.
 */
#include "json/order_json.h"

#include <gtest/gtest.h>

#include <memory>

#include "exceptions.h"
#include "model_equality.h"

namespace {

struct TimeCase {
  Timestamp at;
  const char* text;
};

TEST(OrderJson, TimesAreUtcWithMilliseconds) {
  // The split into seconds and milliseconds must round down: -1 is second -1 and 999 ms, while
  // division that rounds toward zero would leave second 0 and -1 ms.
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798102800123, "2026-12-24T09:00:00.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},  // leap day
      {-1, "1969-12-31T23:59:59.999Z"},            // floor, not truncation
  };
  for (const auto& c : cases) EXPECT_EQ(to_rfc3339(c.at), c.text) << c.at;
  // A time that was not reached has no text form and becomes JSON null.
  EXPECT_TRUE(time_json(kNotReached).is_null());
}

// An order part way through: created at 09:00:00.000, started 1.5 s later along with its first
// item, while the second is still NEW. The quotes and the tags in the descriptions show whether
// text is escaped as JSON and nothing more. No optional field is set.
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
  // The order's updated_at is the time of its current status: IN_PROGRESS was reached at
  // 1798102801500, hence 09:00:01.500, while created_at is the time of NEW. Comparing whole values
  // also proves that customer, notes and the other optional members are left out, not null, when
  // they are not set.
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

// Every field a point-of-sale may send, as order_json writes it: the true
// texts, separators and all.
Order full_order() {
  Order order(1002, OrderStatus::NEW);
  order.set_reached_at(OrderStatus::NEW, 1798102800000);
  auto burger = std::make_shared<Item>(1002, 1, ItemStatus::NEW, "Burger, no onions", 2);
  burger->set_notes({"no onions", "extra: cheese"});
  burger->set_station("grill");
  burger->set_reached_at(ItemStatus::NEW, 1798102800000);
  order.add_item(burger);
  OrderDetails details;
  details.customer = "Zo\xc3\xab";
  details.table = "5";
  details.type = OrderType::DRIVE_THRU;
  details.source = "pos-1";
  details.note = "birthday | candles";
  details.priority = Priority::RUSH;
  order.set_details(details);
  return order;
}

TEST(OrderJson, TheFieldsOfAPointOfSaleAreThereWhenGiven) {
  const nlohmann::json expected = nlohmann::json::parse(R"({
    "order_id": 1002, "status": "NEW",
    "created_at": "2026-12-24T09:00:00.000Z", "updated_at": "2026-12-24T09:00:00.000Z",
    "customer": "Zo\u00eb", "table": "5", "type": "drive_thru", "source": "pos-1",
    "note": "birthday | candles", "priority": "rush",
    "items": [
      {"item_id": 1, "description": "Burger, no onions", "quantity": 2, "status": "NEW",
       "updated_at": "2026-12-24T09:00:00.000Z", "notes": ["no onions", "extra: cheese"],
       "station": "grill"}]})");
  EXPECT_EQ(order_json(full_order()), expected);
  // Read back whole: the display's NATS feed and the bridge's mirror see it all.
  EXPECT_EQ(*order_from_json(expected), full_order());
}

TEST(OrderJson, InvalidUtf8InADescriptionIsReplacedNotFatal) {
  Order order(1, OrderStatus::NEW);
  order.add_item(std::make_shared<Item>(1, 1, ItemStatus::NEW, "caf\xe9", 1));
  // nlohmann::json's plain dump() throws on bytes that are not UTF-8, so a single bad description
  // would cost the whole answer. dump_json writes U+FFFD, the bytes ef bf bd, in place of the lone
  // e9.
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
  // An item or order update becomes a small object with the new status and at; a whole order
  // becomes the same JSON as order_json gives, with no at.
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
  // A heartbeat makes no event: the result is false, and name must keep what the caller had in it.
  std::string name = "unchanged";
  nlohmann::json data;
  EXPECT_FALSE(change_event_json(Message(MessageType::DISP_HEARTBEAT), at, name, data));
  EXPECT_EQ(name, "unchanged");
}

// What an amendment makes of a change's event; the account never shows.
TEST(OrderJson, AmendedChangesBecomeTheirEvents) {
  const Timestamp at = 1798102802000;
  const std::string at_text = "2026-12-24T09:00:02.000Z";
  const Amendment correction{Amendment::Kind::CORRECTION, "alice", ""};
  const Amendment recall{Amendment::Kind::RECALL, "alice", ""};
  const Amendment voided{Amendment::Kind::VOID, "alice", "rung in twice"};
  // A recall sends the whole order again, with recalled_at as the one addition.
  nlohmann::json recalled = order_json(sample_order());
  recalled["recalled_at"] = at_text;
  struct Case {
    const char* what;
    Message message;
    const Amendment* amendment;
    const char* name;
    nlohmann::json data;
  };
  // A correction keeps the plain event's name and adds correction: true. A void replaces the event
  // altogether: the message's status DELIVERED is dropped and the reason is sent. A null amendment
  // gives the same event as the call without one. No expected value holds "alice".
  const Case cases[] = {
      {"item taken back", Message(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS),
       &correction, "item",
       {{"order_id", 1000}, {"item_id", 10}, {"status", "IN_PROGRESS"}, {"at", at_text}, {"correction", true}}},
      {"order reopened", Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::IN_PROGRESS), &correction,
       "order_status", {{"order_id", 1000}, {"status", "IN_PROGRESS"}, {"at", at_text}, {"correction", true}}},
      {"recall", Message(MessageType::DISP_ORDER, std::make_shared<Order>(sample_order())), &recall, "recall",
       recalled},
      {"void", Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::DELIVERED), &voided, "void",
       {{"order_id", 1000}, {"reason", "rung in twice"}, {"at", at_text}}},
      {"no amendment", Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::DELIVERED), nullptr,
       "order_status", {{"order_id", 1000}, {"status", "DELIVERED"}, {"at", at_text}}},
  };
  for (const auto& c : cases) {
    std::string name;
    nlohmann::json data;
    ASSERT_TRUE(change_event_json(c.message, at, c.amendment, name, data)) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
  }
  // A recall is a whole order, a void an order's removal: nothing else.
  std::string name = "unchanged";
  nlohmann::json data;
  // The kind of message does not fit the amendment in these two calls, so no event is made and
  // name stays as it was.
  EXPECT_FALSE(change_event_json(Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::DONE), at, &recall,
                                 name, data));
  EXPECT_FALSE(change_event_json(Message(MessageType::DISP_ITEM_UPDATE, 1000, 1, ItemStatus::NEW), at, &voided,
                                 name, data));
  EXPECT_EQ(name, "unchanged");
}

TEST(OrderJson, OrdersListKeepsTheGivenOrder) {
  // Ids out of their sorted order, so sorting or reversing shows.
  std::vector<std::shared_ptr<const Order>> orders{
      std::make_shared<const Order>(sample_order()),
      std::make_shared<const Order>(7, OrderStatus::NEW),
      std::make_shared<const Order>(1001, OrderStatus::DONE)};
  const auto json = orders_json(orders);
  // The indexing below is unchecked on a const value, so the member and the count are verified
  // first.
  ASSERT_EQ(json.at("orders").size(), 3u);
  EXPECT_EQ(json["orders"][0]["order_id"], 1000);
  EXPECT_EQ(json["orders"][1]["order_id"], 7);
  EXPECT_EQ(json["orders"][2]["order_id"], 1001);
  EXPECT_EQ(json["orders"][0], order_json(sample_order()));
  // No orders still give the orders member, as an empty list.
  EXPECT_EQ(orders_json({}), nlohmann::json::parse(R"({"orders":[]})"));
}

TEST(OrderJson, TimesReadBackOnlyInTheirOwnForm) {
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798102800123, "2026-12-24T09:00:00.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
  };
  for (const auto& c : cases) {
    Timestamp at = kNotReached;
    EXPECT_TRUE(from_rfc3339(c.text, at)) << c.text;
    EXPECT_EQ(at, c.at) << c.text;
  }
  // The form is fixed at 24 characters, with three digits of milliseconds and a Z. Some of these
  // are legal RFC 3339 and still refused, such as the one without milliseconds and the one with an
  // offset.
  const char* refused[] = {
      "",
      "2026-12-24T09:00:00Z",       // no milliseconds
      "2026-12-24T09:00:00.123",    // no zone
      "2026-12-24 09:00:00.123Z",   // blank for T
      "2026-12-24T09:00:00.123+01:00",
      "2026-13-01T00:00:00.000Z",   // month 13
      "2026-02-30T00:00:00.000Z",   // no such day
      "2026-12-24T24:00:00.000Z",
      "2026-12-2xT09:00:00.123Z",
  };
  for (const char* text : refused) {
    // A refusal must leave the caller's value alone; 42 is there to show a partial write.
    Timestamp at = 42;
    EXPECT_FALSE(from_rfc3339(text, at)) << text;
    EXPECT_EQ(at, 42) << text;
  }
}

TEST(OrderJson, AnOrderReadBackEncodesAsBefore) {
  // Reached NEW and DONE in the same millisecond, with the largest int as a quantity; the item has
  // no time for NEW.
  Order done(1001, OrderStatus::DONE);
  done.set_reached_at(OrderStatus::NEW, 1798102800000);
  done.set_reached_at(OrderStatus::DONE, 1798102800000);
  auto item = std::make_shared<Item>(1001, 1, ItemStatus::DONE, "caf\xc3\xa9 \"x\"", 2147483647);
  item->set_reached_at(ItemStatus::DONE, 1798102800000);
  done.add_item(item);
  Order untimed(7, OrderStatus::NEW);  // times not known: null
  // An empty description reads back here, though a new order sent as a JSON request may not have
  // one.
  untimed.add_item(std::make_shared<Item>(7, 3, ItemStatus::NEW, "", 1));
  const Order sample = sample_order();
  const Order full = full_order();
  for (const Order* order : std::vector<const Order*>{&sample, &done, &untimed, &full}) {
    const Order& original = *order;
    const nlohmann::json json = order_json(original);
    const auto decoded = order_from_json(json);
    // The JSON is compared because it carries less than the order: the time at which the sample's
    // tea was NEW, for one, is not written, so it can't come back.
    EXPECT_EQ(order_json(*decoded), json) << json;
    EXPECT_EQ(decoded->get_created_at(), original.get_created_at());
    // Items are written without an order id, so the reader has to give them the order's.
    EXPECT_EQ(decoded->get_item(0)->get_order_id(), original.get_order_id());
  }
}

TEST(OrderJson, AnOrderThatIsNotOneIsRefusedSayingWhy) {
  // The lambdas below copy this valid order and change one thing, so the message can be due to
  // that alone.
  const auto valid = order_json(sample_order());
  struct Case {
    const char* name;
    nlohmann::json value;
    const char* message;
  };
  const auto with = [&](const char* key, nlohmann::json v) {
    auto copy = valid;
    copy[key] = std::move(v);
    return copy;
  };
  const auto without = [&](const char* key) {
    auto copy = valid;
    copy.erase(key);
    return copy;
  };
  const auto with_item = [&](const char* key, nlohmann::json v) {
    auto copy = valid;
    // The second item, so a check that stops after the first would be noticed.
    copy["items"][1][key] = std::move(v);
    return copy;
  };
  // An id is a whole number from 1 to the largest int: 2147483648 is one past it, and 1000.5 is
  // not cut to 1000. Statuses are known per kind, so DELIVERED is refused for an item though an
  // order may have it, and INVALID is refused as a name too.
  const Case cases[] = {
      {"array", nlohmann::json::array(), "not an object"},
      {"no id", without("order_id"), "no order_id"},
      {"id zero", with("order_id", 0), "order_id must be a whole number from 1 to 2147483647"},
      {"id too big", with("order_id", 2147483648LL),
       "order_id must be a whole number from 1 to 2147483647"},
      {"id as text", with("order_id", "1000"),
       "order_id must be a whole number from 1 to 2147483647"},
      {"id fraction", with("order_id", 1000.5),
       "order_id must be a whole number from 1 to 2147483647"},
      {"status", with("status", "SHIPPED"), "order status 'SHIPPED'"},
      {"status INVALID", with("status", "INVALID"), "order status 'INVALID'"},
      {"status number", with("status", 1), "status must be a string"},
      {"no items", with("items", nlohmann::json::array()),
       "items must be a list of at least one item"},
      {"items object", with("items", nlohmann::json::object()),
       "items must be a list of at least one item"},
      {"item not object", with("items", nlohmann::json::array({1})), "an item must be an object"},
      {"quantity", with_item("quantity", -2),
       "quantity must be a whole number from 1 to 2147483647"},
      {"description", with_item("description", nullptr), "description must be a string"},
      {"item status", with_item("status", "DELIVERED"), "item status 'DELIVERED'"},
      {"created_at", with("created_at", "yesterday"),
       "created_at must be null or a time like 2026-12-24T09:00:00.123Z"},
      {"item time", with_item("updated_at", 5),
       "updated_at must be null or a time like 2026-12-24T09:00:00.123Z"},
      {"no updated_at", without("updated_at"), "no updated_at"},
      {"type", with("type", "eat_in"), "order type 'eat_in'"},
      {"priority", with("priority", "high"), "priority 'high'"},
      {"customer", with("customer", 5), "customer must be a string"},
      {"notes", with_item("notes", "no ice"), "notes must be a list of strings"},
      {"a note", with_item("notes", nlohmann::json::array({1})), "notes must be a list of strings"},
      {"station", with_item("station", 1), "station must be a string"},
  };
  for (const auto& c : cases) {
    try {
      order_from_json(c.value);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InvalidMessage& e) {
      // The shared prefix is added here, so the table holds just the reason that follows it.
      EXPECT_EQ(e.what(), std::string("invalid order JSON: ") + c.message) << c.name;
    }
  }
}

}  // namespace
