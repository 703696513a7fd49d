/*
 * Checks how the body of an HTTP request becomes a new Order, and what the sender is told when it
 * can't. parse_json_body turns raw text into JSON, then new_order_from_json turns that JSON into
 * an order plus the names of the members it did not use. Tests of accepted bodies read the
 * resulting order field by field; tests of refusals compare the whole message, so a reworded
 * message has to be changed here as well. Bodies that differ in one member come from with_member,
 * and refusal_of runs both steps and reduces the outcome to one string.
 */
#include "http/order_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// A one-item order body with member set to value (a JSON text), at the top
// or in the item.
std::string with_member(const std::string& member, const std::string& value, bool in_item) {
  // The extra member comes after the item's usual three, so for "description" the text holds that
  // name twice and the later value is the one that counts. The name is quoted by dump(), but value
  // is pasted in as it stands, so a caller can pass null, a number or an array.
  const std::string item = R"({"item_id":1,"description":"tea","quantity":1)" +
                           (in_item ? "," + json(member).dump() + ":" + value : "") + "}";
  return R"({"items":[)" + item + "]" + (in_item ? "" : "," + json(member).dump() + ":" + value) +
         "}";
}

// Gives the refusal's text, or "accepted" if both steps pass, so one EXPECT_EQ covers either
// outcome. A status other than 400 is reported without ending the call, and an exception of
// another type is not caught here: it leaves the function and fails the test.
std::string refusal_of(const std::string& body_text) {
  try {
    new_order_from_json(parse_json_body("application/json", body_text));
  } catch (const ApiRefusal& refusal) {
    EXPECT_EQ(refusal.status(), 400) << body_text;
    return refusal.what();
  }
  return "accepted";
}

// Counts repeats, not bytes: "\xc3\xa9" with n = 80 gives 160 bytes that are 80 characters.
std::string repeated(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

TEST(NewOrderJson, EveryFieldAPointOfSaleSendsIsKept) {
  const NewOrder asked = new_order_from_json(json::parse(R"({
    "items": [
      {"item_id": 1, "description": "Burger, no onions", "quantity": 2,
       "notes": ["no onions", "extra cheese"], "station": "grill"},
      {"item_id": 2, "description": "Table 5: Salmon | lemon; dill", "quantity": 1}],
    "customer": "Zoë", "table": "5", "type": "dine_in", "source": "pos-1",
    "note": "birthday: bring candles", "priority": "rush"})"));
  ASSERT_TRUE(asked.order);
  EXPECT_TRUE(asked.ignored.empty());
  const Order& order = *asked.order;
  // The body names no order_id; the converter gives the new order the id 1 and the status NEW.
  EXPECT_EQ(order.get_order_id(), 1);
  EXPECT_EQ(order.get_status(), OrderStatus::NEW);
  ASSERT_EQ(order.num_items(), 2);
  const Item& burger = *order.get_item(0);
  EXPECT_EQ(burger.get_description(), "Burger, no onions");
  EXPECT_EQ(burger.get_quantity(), 2);
  EXPECT_EQ(burger.get_notes(), (std::vector<std::string>{"no onions", "extra cheese"}));
  EXPECT_EQ(burger.get_station(), "grill");
  const Item& salmon = *order.get_item(1);
  EXPECT_EQ(salmon.get_description(), "Table 5: Salmon | lemon; dill");
  EXPECT_TRUE(salmon.get_notes().empty());
  EXPECT_EQ(salmon.get_station(), "");  // the registry routes it
  const OrderDetails& details = order.get_details();
  EXPECT_EQ(details.customer, "Zoë");
  EXPECT_EQ(details.table, "5");
  EXPECT_EQ(details.type, OrderType::DINE_IN);
  EXPECT_EQ(details.source, "pos-1");
  EXPECT_EQ(details.note, "birthday: bring candles");
  EXPECT_EQ(details.priority, Priority::RUSH);
}

// Three bodies ask for the same plain order: members left out, members null, and empty text or an
// empty notes list. The last leaves out station and priority, whose empty text is refused in a
// later test.
TEST(NewOrderJson, OptionalFieldsMayBeMissingNullOrEmptyText) {
  for (const char* body : {R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})",
                           R"({"items":[{"item_id":1,"description":"tea","quantity":1,
                                "notes":null,"station":null}],
                               "customer":null,"table":null,"type":null,"source":null,
                               "note":null,"priority":null})",
                           R"({"items":[{"item_id":1,"description":"tea","quantity":1,"notes":[]}],
                               "customer":"","table":"","source":"","note":""})"}) {
    const NewOrder asked = new_order_from_json(json::parse(body));
    EXPECT_TRUE(asked.order->get_details().empty()) << body;
    EXPECT_TRUE(asked.order->get_item(0)->get_notes().empty()) << body;
    EXPECT_EQ(asked.order->get_item(0)->get_station(), "") << body;
    EXPECT_TRUE(asked.ignored.empty()) << body;
  }
}

TEST(NewOrderJson, EachTypeAndPriorityIsKnown) {
  const std::pair<const char*, OrderType> types[] = {{"dine_in", OrderType::DINE_IN},
                                                     {"takeout", OrderType::TAKEOUT},
                                                     {"delivery", OrderType::DELIVERY},
                                                     {"drive_thru", OrderType::DRIVE_THRU}};
  for (const auto& type : types) {
    // dump() adds the JSON quotes, so dine_in goes into the body as "dine_in".
    const auto body = json::parse(with_member("type", json(type.first).dump(), false));
    EXPECT_EQ(new_order_from_json(body).order->get_details().type, type.second) << type.first;
  }
  const auto normal = json::parse(with_member("priority", R"("normal")", false));
  EXPECT_EQ(new_order_from_json(normal).order->get_details().priority, Priority::NORMAL);
}

TEST(NewOrderJson, UnknownMembersAreListedByTheirPlace) {
  // Near misses of known members: a misspelled name, a capital letter, and a note inside an item,
  // where the known member is notes. None of them gets the body refused.
  const NewOrder asked = new_order_from_json(json::parse(R"({
    "tabel": "5", "items": [
      {"item_id": 1, "description": "tea", "quantity": 1, "price": 3.5, "note": "hot"},
      {"item_id": 2, "description": "rice", "quantity": 1, "Station": "grill"}],
    "customer": "Ann", "order_id": 7})"));
  // The top-level names come first, then those of the items by index. Within one object they
  // follow nlohmann::json's sorted keys, not the body: order_id was sent last but is listed before
  // tabel.
  EXPECT_EQ(asked.ignored, (std::vector<std::string>{"order_id", "tabel", "items[0].note",
                                                     "items[0].price", "items[1].Station"}));
  EXPECT_EQ(asked.order->get_details().customer, "Ann");
  EXPECT_EQ(asked.order->get_item(1)->get_station(), "");
  // The answer lists them; a clean request's answer has no such member.
  EXPECT_EQ(created_order_json(*asked.order, asked.ignored)["ignored"], json(asked.ignored));
  EXPECT_FALSE(created_order_json(*asked.order, {}).contains("ignored"));
}

// Each limit at its edge: the most is taken, one more is refused naming the
// field and the limit. Characters count, not bytes ("é" is two).
TEST(NewOrderJson, EachLimitIsTakenToItsEdgeAndRefusedPastIt) {
  struct Limit {
    std::string member;
    bool in_item;
    std::string (*value)(int n);
    int most;
    std::string refusal;
  };
  // Two bytes a character: at the limit of 80 this is 160 bytes, which a count of bytes would
  // refuse.
  const auto text = [](int n) { return json(repeated("\xc3\xa9", n)).dump(); };
  const auto notes = [](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back("no ice");
    return list.dump();
  };
  // One note of n four-byte characters, so the length of a note is tested apart from the number of
  // notes; 80 characters here are 320 bytes.
  const auto note_of = [](int n) { return json::array({repeated("\xf0\x9f\x8d\x94", n)}).dump(); };
  const auto station = [](int n) { return json(repeated("g", n)).dump(); };
  const Limit limits[] = {
      {"description", true, text, 80, "items[0].description: must be 1 to 80 characters"},
      {"notes", true, notes, 10, "items[0].notes: at most 10 notes"},
      {"notes", true, note_of, 80, "items[0].notes[0]: must be 1 to 80 characters"},
      {"station", true, station, 32, "items[0].station: must be 1 to 32 of a-z, 0-9, '_' and '-'"},
      {"customer", false, text, 64, "customer: at most 64 characters"},
      {"table", false, text, 16, "table: at most 16 characters"},
      {"note", false, text, 200, "note: at most 200 characters"},
      {"source", false, text, 32, "source: at most 32 characters"},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.member);
    // The item's own description is replaced when that is the member.
    const std::string at_most = with_member(limit.member, limit.value(limit.most), limit.in_item);
    // Both bodies come from the same builder and differ by one unit, 80 against 81 for
    // description, so the limit alone decides between them.
    const std::string past = with_member(limit.member, limit.value(limit.most + 1), limit.in_item);
    EXPECT_EQ(refusal_of(at_most), "accepted");
    EXPECT_EQ(refusal_of(past), limit.refusal);
  }
}

TEST(NewOrderJson, TextsThatAreNotOneLineOfPrintableUnicodeAreRefusedNamingTheField) {
  struct Case {
    std::string body;
    std::string refusal;
  };
  // The JSON here parses, so these refusals come from new_order_from_json. Control characters
  // reach past ASCII: U+0085 and U+2028 are refused like a bell or a tab. Empty text is refused
  // for a description, a note of an item, a station and a priority, though an order's customer,
  // table, source and note may be empty.
  const Case cases[] = {
      // Escaped, so the JSON itself is well-formed.
      {with_member("description", R"("tea\u0007")", true),
       "items[0].description: must not contain control characters"},
      {with_member("description", R"("tea\u0085")", true),
       "items[0].description: must not contain control characters"},
      {with_member("notes", R"(["ok","no\u2028ice"])", true),
       "items[0].notes[1]: must not contain control characters"},
      {with_member("customer", R"("Ann\tB")", false), "customer: must not contain control characters"},
      {with_member("note", R"("\u0000")", false), "note: must not contain control characters"},
      {with_member("description", R"("")", true), "items[0].description: must be 1 to 80 characters"},
      {with_member("notes", R"([""])", true), "items[0].notes[0]: must be 1 to 80 characters"},
      // Other types.
      {with_member("notes", R"("no ice")", true), "items[0].notes: must be an array of strings"},
      {with_member("notes", R"([1])", true), "items[0].notes[0]: must be a string"},
      {with_member("customer", "5", false), "customer: must be a string"},
      {with_member("table", "5", false), "table: must be a string"},
      {with_member("station", "5", true), "items[0].station: must be a string"},
      {with_member("station", R"("")", true),
       "items[0].station: must be 1 to 32 of a-z, 0-9, '_' and '-'"},
      {with_member("station", R"("Grill")", true),
       "items[0].station: must be 1 to 32 of a-z, 0-9, '_' and '-'"},
      {with_member("station", R"("cold bar")", true),
       "items[0].station: must be 1 to 32 of a-z, 0-9, '_' and '-'"},
      {with_member("type", R"("Dine_in")", false), "type: must be dine_in, takeout, delivery or drive_thru"},
      {with_member("type", "1", false), "type: must be dine_in, takeout, delivery or drive_thru"},
      {with_member("priority", R"("")", false), "priority: must be normal or rush"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.body), c.refusal) << c.body;
}

// Raw bytes the JSON grammar itself refuses: the body does not parse, and
// the refusal still names the member it was reading.
TEST(JsonBody, AStringTheGrammarRefusesIsNamedByItsPlace) {
  struct Case {
    std::string body;
    std::string refusal;
  };
  // The place is the path of the string being read: the bad byte in the second item gives
  // items[1].description. Inside a member's name there is no finished name yet, so the enclosing
  // items[0] is given, and a bare string at the top is called body. Errors outside a string get
  // the plain malformed JSON.
  const Case cases[] = {
      {"{\"items\":[{\"item_id\":1,\"description\":\"tea\",\"quantity\":1},"
       "{\"item_id\":2,\"description\":\"caf\xe9\",\"quantity\":1}]}",
       "items[1].description: must be valid UTF-8"},
      {"{\"items\":[],\"customer\":\"\xc3\"}", "customer: must be valid UTF-8"},
      {"{\"items\":[{\"notes\":[\"ok\",\"\xed\xa0\x80\"]}]}", "items[0].notes[1]: must be valid UTF-8"},
      {R"({"note":"\ud800"})", "note: must be valid UTF-8"},  // a lone surrogate escape
      {"{\"note\":\"two\nlines\"}", "note: must not contain control characters"},
      {"{\"items\":[{\"d\xff\":1}]}", "items[0]: must be valid UTF-8"},  // in a member's name
      {"\"\xff\"", "body: must be valid UTF-8"},
      {"{\"items\":[{\"item_id\":1,}]}", "malformed JSON"},
      {"{\"items\":[] \xff}", "malformed JSON"},  // not inside a string
  };
  for (const auto& c : cases) {
    try {
      // Parsing alone is called, so the bodies need not be complete orders; several have no
      // description or quantity.
      parse_json_body("application/json", c.body);
      // Reached when nothing was thrown; without it a body that parses would pass unnoticed.
      ADD_FAILURE() << c.body << ": parsed";
    } catch (const ApiRefusal& refusal) {
      EXPECT_EQ(refusal.status(), 400);
      EXPECT_EQ(std::string(refusal.what()), c.refusal) << c.body;
    }
  }
}

}  // namespace
