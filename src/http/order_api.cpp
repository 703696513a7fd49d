/*
 * Turns the JSON and path texts of the order requests into orders, statuses and ids, and results
 * back into JSON and HTTP status codes. A body goes through parse_json_body first, and the value
 * it returns goes to one of the *_from_json functions. Bad input leaves as a thrown ApiRefusal
 * whose text starts with the field's path, so the helpers take that name along with the value.
 * Members of a new order that are not known do not refuse it; their names are gathered in one list
 * that is handed back with the created order.
 */
#include "http/order_api.h"

#include <climits>
#include <initializer_list>
#include <optional>

#include "json/order_json.h"
#include "util/utf8.h"
#include "wire/enum_text.h"

namespace {

// Never returns, so the code after a failed check may rely on the condition it tested.
[[noreturn]] void refuse(const std::string& text) { throw ApiRefusal(400, text); }

int whole_number(const nlohmann::json& value, const std::string& name) {
  // The parser keeps 3.0 as a floating-point number, so it is refused here although its value is
  // whole.
  if (!value.is_number_integer()) refuse(name + ": must be a whole number from 1 to 2147483647");
  // A number that does not fit in 64 bits is no integer to the parser.
  const bool in_range = value.is_number_unsigned()
                            ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= INT_MAX
                            : value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= INT_MAX;
  if (!in_range) {
    refuse(name + ": must be a whole number from 1 to 2147483647");
  }
  // The range check above is what keeps this conversion to int from losing bits.
  return value.get<int>();
}

// key is what is looked up, name is only for the message. A null member counts as present here and
// fails the caller's type check instead. The reference points into object, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& name) {
  const auto found = object.find(key);
  if (found == object.end()) refuse(name + ": missing");
  return *found;
}

// The limits of the texts a point-of-sale sends, in characters (code
// points). The TCP frame bounds the whole order again once it is mapped
// for the displays: the registry refuses one that would not fit.
constexpr std::size_t kDescriptionCharacters = 80;
// A count of notes, not of characters.
constexpr std::size_t kNotesPerItem = 10;
constexpr std::size_t kNoteCharacters = 80;
constexpr std::size_t kCustomerCharacters = 64;
constexpr std::size_t kTableCharacters = 16;
constexpr std::size_t kOrderNoteCharacters = 200;
constexpr std::size_t kSourceCharacters = 32;

// value as one line of printable UTF-8 of at most `most` characters (and
// at least one when `least_one`), else ApiRefusal naming the field.
std::string text_of(const nlohmann::json& value, const std::string& name, std::size_t most,
                    bool least_one) {
  // This check must come before get_ref, which throws the library's own exception for a value of
  // another type.
  if (!value.is_string()) refuse(name + ": must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  const Util::TextCheck check = Util::check_text(text);
  if (check.fault == Util::TextFault::INVALID_UTF8) refuse(name + ": must be valid UTF-8");
  if (check.fault == Util::TextFault::CONTROL) refuse(name + ": must not contain control characters");
  if (least_one && check.characters == 0) {
    refuse(name + ": must be 1 to " + std::to_string(most) + " characters");
  }
  if (check.characters > most) {
    // A table of 17 characters gives "table: at most 16 characters"; a note that is too long gives
    // "items[0].notes[2]: must be 1 to 80 characters".
    refuse(name + (least_one ? ": must be 1 to " : ": at most ") + std::to_string(most) +
           " characters");
  }
  return text;
}

// The member `key` of object, or nullptr when it is missing or null: every
// optional field may be left out either way.
const nlohmann::json* optional_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// A missing member, null and "" all come back as the empty string, so the caller cannot tell them
// apart.
std::string optional_text(const nlohmann::json& object, const char* key, std::size_t most) {
  const nlohmann::json* value = optional_member(object, key);
  return value ? text_of(*value, key, most, false) : std::string();
}

std::vector<std::string> notes_of(const nlohmann::json& item, const std::string& name) {
  const nlohmann::json* value = optional_member(item, "notes");
  if (!value) return {};
  if (!value->is_array()) refuse(name + ": must be an array of strings");
  // Counted before the loop, so an oversized array is refused without copying its texts.
  if (value->size() > kNotesPerItem) {
    refuse(name + ": at most " + std::to_string(kNotesPerItem) + " notes");
  }
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < value->size(); ++i) {
    notes.push_back(text_of((*value)[i], name + "[" + std::to_string(i) + "]", kNoteCharacters, true));
  }
  return notes;
}

std::string station_of(const nlohmann::json& item, const std::string& name) {
  const nlohmann::json* value = optional_member(item, "station");
  // No station is an empty string, returned without asking is_station_name; a station that is
  // given must pass it.
  if (!value) return {};
  if (!value->is_string()) refuse(name + ": must be a string");
  const std::string& station = value->get_ref<const std::string&>();
  if (!is_station_name(station)) {
    refuse(name + ": must be 1 to " + std::to_string(kMaxStationName) + " of a-z, 0-9, '_' and '-'");
  }
  return station;
}

OrderDetails details_of(const nlohmann::json& body) {
  OrderDetails details;
  details.customer = optional_text(body, "customer", kCustomerCharacters);
  details.table = optional_text(body, "table", kTableCharacters);
  details.source = optional_text(body, "source", kSourceCharacters);
  details.note = optional_text(body, "note", kOrderNoteCharacters);
  // When type or priority is left out, the value OrderDetails starts with stays.
  if (const nlohmann::json* type = optional_member(body, "type")) {
    // The is_string test guards get_ref. A value that is no string becomes nullopt and so gets the
    // same refusal as an unknown word.
    const auto known = type->is_string() ? order_type_from_text(type->get_ref<const std::string&>())
                                         : std::nullopt;
    if (!known) refuse("type: must be dine_in, takeout, delivery or drive_thru");
    details.type = *known;
  }
  if (const nlohmann::json* priority = optional_member(body, "priority")) {
    const auto known = priority->is_string()
                           ? priority_from_text(priority->get_ref<const std::string&>())
                           : std::nullopt;
    if (!known) refuse("priority: must be normal or rush");
    details.priority = *known;
  }
  return details;
}

// The members of object that are not in known, named as the request's
// fields are ("tabel", "items[0].price"), by name.
void add_unknown(const nlohmann::json& object, std::initializer_list<const char*> known,
                 const std::string& prefix, std::vector<std::string>& ignored) {
  for (const auto& member : object.items()) {
    bool listed = false;
    // Names are compared exactly, so "Table" is reported as unknown although "table" is known.
    for (const char* name : known) listed = listed || member.key() == name;
    if (!listed) ignored.push_back(prefix + member.key());
  }
}

// Fields are checked in the order they are read, and the first fault throws; an item with several
// faults reports only one of them.
std::shared_ptr<Item> item_of(const nlohmann::json& item, const std::string& name,
                              std::vector<std::string>& ignored) {
  if (!item.is_object()) refuse(name + ": must be an object");
  const int item_id = whole_number(member(item, "item_id", name + ".item_id"), name + ".item_id");
  const std::string description =
      text_of(member(item, "description", name + ".description"), name + ".description",
              kDescriptionCharacters, true);
  const int quantity = whole_number(member(item, "quantity", name + ".quantity"), name + ".quantity");
  auto made = std::make_shared<Item>(1, item_id, ItemStatus::NEW, description, quantity);
  made->set_notes(notes_of(item, name + ".notes"));
  made->set_station(station_of(item, name + ".station"));
  add_unknown(item, {"item_id", "description", "quantity", "notes", "station"}, name + ".", ignored);
  return made;
}

// Where a JSON text failed to parse: the path of the member being read
// ("items[0].description"), kept by following the parser's events, and
// whether the fault was in a string's characters.
class FaultLocator : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t& name) override {
    // The key stays in the frame while its value is read, nested containers included, and value()
    // clears in_value once that value is complete.
    frames_.back().key = name;
    frames_.back().in_value = true;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Only the message is kept, since refusal() tells the kinds of fault apart by its wording.
    // Returning false ends the parse, which leaves frames_ as they stood at the fault.
    fault_ = e.what();
    return false;
  }

  // The refusal for the fault met, once sax_parse has returned.
  std::string refusal() const {
    // These words come from the JSON library's messages. If a library update changed them, the
    // fault would be reported as plain "malformed JSON".
    const bool utf8 = fault_.find("ill-formed UTF-8") != std::string::npos ||
                      fault_.find("surrogate") != std::string::npos;
    const bool control = fault_.find("control character") != std::string::npos;
    if (!utf8 && !control) return "malformed JSON";
    return path() + (utf8 ? ": must be valid UTF-8" : ": must not contain control characters");
  }

 private:
  struct Frame {
    bool array = false;
    std::size_t index = 0;  // of the array element being read
    std::string key;        // of the object member being read
    bool in_value = false;  // a member's value, not its name, is being read
  };

  bool open(bool array) {
    frames_.push_back(Frame{array, 0, {}, false});
    return true;
  }
  bool close() {
    // The closed container was itself a value of the one around it, so after the pop the parent
    // moves on: closing the first object of an array takes the array's index from 0 to 1.
    frames_.pop_back();
    return value();
  }
  // A value has been read whole: the container moves on to its next one.
  bool value() {
    // Empty once the outermost value is complete, or when the whole text is a single scalar.
    if (frames_.empty()) return true;
    Frame& top = frames_.back();
    if (top.array) ++top.index;
    top.in_value = false;
    return true;
  }
  // Walks the open containers from the outside in. For a fault in the description of the second
  // item, the frames are an object at key "items", an array at index 1 and an object at key
  // "description", which gives "items[1].description".
  std::string path() const {
    std::string text;
    for (const Frame& frame : frames_) {
      if (frame.array) {
        text += "[" + std::to_string(frame.index) + "]";
      } else if (frame.in_value) {
        text += (text.empty() ? "" : ".") + frame.key;
      } else {
        break;  // the fault is in a member's name: name the object
      }
    }
    return text.empty() ? "body" : text;
  }

  std::vector<Frame> frames_;
  std::string fault_;
};

std::string status_text_of(const nlohmann::json& body) {
  if (!body.is_object()) refuse("body: must be a JSON object");
  const nlohmann::json& status = member(body, "status", "status");
  if (!status.is_string()) refuse("status: must be a string");
  return status.get<std::string>();
}

}  // namespace

nlohmann::json parse_json_body(const std::string& content_type, const std::string& body) {
  // Parameters after the semicolon are dropped, so "application/json; charset=utf-8" is accepted;
  // without one, find gives npos and the whole text is taken.
  const std::string type = content_type.substr(0, content_type.find(';'));
  std::string lower;
  for (char c : type) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    if (c != ' ') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower != "application/json") throw ApiRefusal(415, "Content-Type must be application/json");
  // With false as the last argument a fault yields a discarded value instead of an exception. The
  // text "null" is valid JSON and is not discarded, so callers still check for an object.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    // Parsed again only to say where it failed.
    FaultLocator locator;
    // The result is not needed: the locator has recorded the fault, and refuse() below throws.
    nlohmann::json::sax_parse(body, &locator);
    refuse(locator.refusal());
  }
  return value;
}

NewOrder new_order_from_json(const nlohmann::json& body) {
  if (!body.is_object()) refuse("body: must be a JSON object");
  const nlohmann::json& items = member(body, "items", "items");
  if (!items.is_array()) refuse("items: must be an array");
  if (items.empty()) refuse("items: must not be empty");
  NewOrder request;
  request.order = std::make_shared<Order>(1, OrderStatus::NEW);
  // Runs before the items are read, so the unknown members of the body come first in ignored,
  // followed by those of each item in turn.
  add_unknown(body, {"items", "customer", "table", "type", "source", "note", "priority"}, "",
              request.ignored);
  for (std::size_t i = 0; i < items.size(); ++i) {
    request.order->add_item(item_of(items[i], "items[" + std::to_string(i) + "]", request.ignored));
  }
  request.order->set_details(details_of(body));
  return request;
}

nlohmann::json created_order_json(const Order& order, const std::vector<std::string>& ignored) {
  nlohmann::json answer = order_json(order);
  // The member is left out when nothing was ignored, so the answer is then exactly what order_json
  // gives.
  if (!ignored.empty()) answer["ignored"] = ignored;
  return answer;
}

ItemStatus item_status_from_json(const nlohmann::json& body) {
  const ItemStatus status = item_status_from_string(status_text_of(body));
  // INVALID is how the conversion reports a text it does not know; it must not get past this point
  // as a status.
  if (status == ItemStatus::INVALID) refuse("status: must be NEW, IN_PROGRESS or DONE");
  return status;
}

OrderStatus order_status_from_json(const nlohmann::json& body) {
  const OrderStatus status = order_status_from_string(status_text_of(body));
  if (status == OrderStatus::INVALID) refuse("status: must be NEW, IN_PROGRESS, DONE or DELIVERED");
  return status;
}

bool correction_from_json(const nlohmann::json& body) {
  if (!body.is_object()) refuse("body: must be a JSON object");
  const auto found = body.find("correction");
  // Missing means false, but unlike the optional fields of an order, null is refused by the next
  // check.
  if (found == body.end()) return false;
  if (!found->is_boolean()) refuse("correction: must be true or false");
  return found->get<bool>();
}

std::string void_reason_from_json(const nlohmann::json& body) {
  if (!body.is_object()) refuse("body: must be a JSON object");
  const std::string text =
      text_of(member(body, "reason", "reason"), "reason", kVoidReasonCharacters, true);
  // Refuses a reason made only of spaces. The text is otherwise returned as sent, leading and
  // trailing spaces included.
  if (text.find_first_not_of(' ') == std::string::npos) refuse("reason: must not be blank");
  return text;
}

int path_id(const std::string& text, const char* name) {
  long long value = 0;
  // Ten characters are enough for 2147483647, and the cap keeps value at 9999999999 or less, which
  // long long holds. "2147483648" therefore reaches the range check below without overflowing.
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    // Adding stops at the first character that is no digit. Leading zeros pass: "007" gives 7.
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits || value < 1 || value > INT_MAX) {
    refuse(std::string(name) + ": must be a whole number from 1 to 2147483647");
  }
  return static_cast<int>(value);
}

int http_status(ResultCode code) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a ResultCode is added.
  switch (code) {
    case ResultCode::CREATED:
      return 201;
    case ResultCode::OK:
      return 200;
    case ResultCode::UNKNOWN_ORDER:
    case ResultCode::UNKNOWN_ITEM:
      return 404;
    case ResultCode::STEP_NOT_ALLOWED:
    case ResultCode::NOT_RECALLABLE:
    case ResultCode::ALREADY_VOIDED:
      return 409;
    case ResultCode::REFUSED:
    case ResultCode::ORDER_TOO_LARGE:
    case ResultCode::NO_IDS_LEFT:
      return 422;
  }
  return 500;  // not reached: every code is listed above
}
