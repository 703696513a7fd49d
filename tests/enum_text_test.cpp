/*
 * Pins down the conversion between the wire enumerations and their text, in both directions.
 * Listed pairs go through one shared helper that turns the value into text and the text back into
 * the value. The remaining tests cover what lies outside those pairs: numbers with no enumerator
 * give "<invalid>", and text that is not an exact name gives INVALID.
 */
#include "wire/enum_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

template <typename Enum>
struct NameCase {
  Enum value;
  std::string text;
};

// Checks both directions of one enumeration's tables for every enumerator.
template <typename Enum, typename Lookup>
void expect_names(const std::vector<NameCase<Enum>>& cases, Lookup lookup) {
  // The checks are EXPECT, not ASSERT, so one wrong name doesn't hide the cases after it; the
  // trace tells which case failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.value), c.text);
    EXPECT_EQ(lookup(c.text), c.value);
  }
}

TEST(EnumText, EveryEnumeratorTravelsAsItsName) {
  // Enum has to be spelled out because it can't be deduced from a braced list, while Lookup is
  // deduced from the function passed. Only listed rows are checked, so a new enumerator needs its
  // own row.
  expect_names<MessageType>({{MessageType::INVALID, "INVALID"},
                             {MessageType::LOGIN, "LOGIN"},
                             {MessageType::QUIT, "QUIT"},
                             {MessageType::ORDER_NEW, "ORDER_NEW"},
                             {MessageType::ITEM_UPDATE, "ITEM_UPDATE"},
                             {MessageType::ORDER_UPDATE, "ORDER_UPDATE"},
                             {MessageType::OK, "OK"},
                             {MessageType::ERROR, "ERROR"},
                             {MessageType::DISP_ORDER, "DISP_ORDER"},
                             {MessageType::DISP_ITEM_UPDATE, "DISP_ITEM_UPDATE"},
                             {MessageType::DISP_ORDER_UPDATE, "DISP_ORDER_UPDATE"},
                             {MessageType::DISP_HEARTBEAT, "DISP_HEARTBEAT"}},
                            message_type_from_string);
  expect_names<ClientMode>({{ClientMode::INVALID, "INVALID"},
                            {ClientMode::UPDATER, "UPDATER"},
                            {ClientMode::DISPLAY, "DISPLAY"}},
                           client_mode_from_string);
  expect_names<ItemStatus>({{ItemStatus::INVALID, "INVALID"},
                            {ItemStatus::NEW, "NEW"},
                            {ItemStatus::IN_PROGRESS, "IN_PROGRESS"},
                            {ItemStatus::DONE, "DONE"}},
                           item_status_from_string);
  expect_names<OrderStatus>({{OrderStatus::INVALID, "INVALID"},
                             {OrderStatus::NEW, "NEW"},
                             {OrderStatus::IN_PROGRESS, "IN_PROGRESS"},
                             {OrderStatus::DONE, "DONE"},
                             {OrderStatus::DELIVERED, "DELIVERED"}},
                            order_status_from_string);
}

TEST(EnumText, ValueOutsideTheTableIsInvalidText) {
  // Counting from zero, each positive number is the first past the names listed above: twelve
  // message types give 12, three client modes give 3. The negative ones test the lower bound.
  EXPECT_EQ(to_string(static_cast<MessageType>(12)), "<invalid>");
  EXPECT_EQ(to_string(static_cast<MessageType>(-1)), "<invalid>");
  EXPECT_EQ(to_string(static_cast<ClientMode>(3)), "<invalid>");
  EXPECT_EQ(to_string(static_cast<ItemStatus>(4)), "<invalid>");
  EXPECT_EQ(to_string(static_cast<OrderStatus>(5)), "<invalid>");
  EXPECT_EQ(to_string(static_cast<OrderStatus>(-7)), "<invalid>");
}

TEST(EnumText, LookupIsExactAndCaseSensitive) {
  // Near misses of "NEW": changed case, a space on either side, a trailing carriage return. None
  // is trimmed or folded into a match, and a digit isn't read as an enumerator's number.
  for (const std::string text : {"", "new", "New", " NEW", "NEW ", "NEW\r", "<invalid>", "4"}) {
    SCOPED_TRACE("text: \"" + text + "\"");
    EXPECT_EQ(item_status_from_string(text), ItemStatus::INVALID);
    EXPECT_EQ(order_status_from_string(text), OrderStatus::INVALID);
  }
  EXPECT_EQ(message_type_from_string("login"), MessageType::INVALID);
  EXPECT_EQ(client_mode_from_string("display"), ClientMode::INVALID);
  // Names of one enumeration are not accepted by another.
  EXPECT_EQ(item_status_from_string("DELIVERED"), ItemStatus::INVALID);
  EXPECT_EQ(client_mode_from_string("LOGIN"), ClientMode::INVALID);
}

}  // namespace
