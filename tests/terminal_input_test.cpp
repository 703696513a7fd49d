#include "updater/terminal_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Updater;

// A check's outcome: the reason, or "" and the value taken.
template <typename T>
struct Case {
  std::string typed;
  std::string reason;
  T value;
};

template <typename T, typename Check>
void expect_cases(const std::vector<Case<T>>& cases, Check check, T untouched) {
  for (const auto& c : cases) {
    SCOPED_TRACE("typed \"" + c.typed + "\"");
    T value = untouched;
    EXPECT_EQ(check(c.typed, value), c.reason);
    EXPECT_EQ(value, c.reason.empty() ? c.value : untouched);
  }
}

TEST(TerminalFields, NumbersAreWholeAndAtLeastOne) {
  const std::string too_large = "must be at most 2147483647";
  expect_cases<int>({{"1", "", 1},
                     {" 42 ", "", 42},
                     {"\t7\r", "", 7},
                     {"+5", "", 5},
                     {"007", "", 7},
                     {"2147483647", "", 2147483647},
                     {"2147483648", too_large, 0},
                     {"99999999999999999999999", too_large, 0},
                     {"0", "must be 1 or more", 0},
                     {"-3", "must be 1 or more", 0},
                     {"-99999999999", "must be 1 or more", 0},
                     {"", "not a number", 0},
                     {"   ", "not a number", 0},
                     {"abc", "not a number", 0},
                     {"4 2", "not a number", 0},
                     {"12a", "not a number", 0},
                     {"+", "not a number", 0},
                     {"1.5", "not a number", 0},
                     {"\x1b[A", "not a number", 0}},
                    check_positive, -1);
}

TEST(TerminalFields, DescriptionsAreTrimmedAndFitTheOrderText) {
  const std::string separators = "description must not contain '|', ',', ';' or ':'";
  expect_cases<std::string>({{"green tea", "", "green tea"},
                             {"  rice ball ", "", "rice ball"},
                             {"café crème", "", "café crème"},
                             {"", "description must not be empty", ""},
                             {" \t ", "description must not be empty", ""},
                             {"tea:hot", separators, ""},
                             {"a|b", separators, ""},
                             {"tea, hot", separators, ""},
                             {"tea;", separators, ""},
                             {"tea\x07", "description must not contain control characters", ""},
                             {"te\x7f"
                              "a",
                              "description must not contain control characters", ""}},
                            check_description, std::string("before"));
}

TEST(TerminalFields, StatusWordsInAnyLetterCase) {
  const std::string items = "one of NEW, IN_PROGRESS, DONE";
  expect_cases<ItemStatus>({{"NEW", "", ItemStatus::NEW},
                            {"in_progress", "", ItemStatus::IN_PROGRESS},
                            {" Done ", "", ItemStatus::DONE},
                            {"in progress", "unknown status: in progress; " + items, {}},
                            {"IN-PROGRESS", "unknown status: IN-PROGRESS; " + items, {}},
                            {"INVALID", "unknown status: INVALID; " + items, {}},
                            {"DELIVERED", "unknown status: DELIVERED; " + items, {}},
                            {"", "a status is needed; " + items, {}}},
                           check_item_status, ItemStatus::INVALID);
  const std::string orders = "one of NEW, IN_PROGRESS, DONE, DELIVERED";
  expect_cases<OrderStatus>({{"delivered", "", OrderStatus::DELIVERED},
                             {"Done", "", OrderStatus::DONE},
                             {"invalid", "unknown status: invalid; " + orders, {}},
                             {"  ", "a status is needed; " + orders, {}}},
                            check_order_status, OrderStatus::INVALID);
}

TEST(TerminalFields, StatusPromptListsTheWords) {
  EXPECT_EQ(status_prompt(item_status_words()), "status (NEW, IN_PROGRESS, DONE): ");
  EXPECT_EQ(status_prompt(order_status_words()), "status (NEW, IN_PROGRESS, DONE, DELIVERED): ");
}

TEST(TerminalCompletion, CompletesToWhatTheCandidatesShare) {
  struct Completes {
    std::string typed;
    const std::vector<std::string>* words;
    bool ignore_case;
    std::string text;
    std::vector<std::string> choices;
  };
  const auto* commands = &command_words();
  const auto* statuses = &order_status_words();
  const std::vector<Completes> cases = {
      {"item", commands, false, "item_update", {}},
      {"q", commands, false, "quit", {}},
      {"quit", commands, false, "quit", {}},
      {"o", commands, false, "order_", {"order_new", "order_update"}},
      {"order_", commands, false, "order_", {"order_new", "order_update"}},
      {"", commands, false, "", *commands},
      {"Item", commands, false, "", {}},
      {"x", commands, false, "", {}},
      {"in", statuses, true, "IN_PROGRESS", {}},
      {"d", statuses, true, "D", {"DONE", "DELIVERED"}},
      {"de", statuses, true, "DELIVERED", {}},
      {"in", statuses, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed \"" + c.typed + "\"");
    Completion completion = complete(c.typed, *c.words, c.ignore_case);
    EXPECT_EQ(completion.text, c.text);
    EXPECT_EQ(completion.choices, c.choices);
  }
}

TEST(TerminalHistory, FileUnderTheStateDirectory) {
  struct Place {
    const char* xdg_state_home;
    const char* home;
    std::string path;
  };
  const std::vector<Place> cases = {
      {"/var/state", "/home/ann", "/var/state/orderboard/updater_history"},
      {nullptr, "/home/ann", "/home/ann/.local/state/orderboard/updater_history"},
      {"", "/home/ann", "/home/ann/.local/state/orderboard/updater_history"},
      {"relative/state", "/home/ann", "/home/ann/.local/state/orderboard/updater_history"},
      {"/var/state", nullptr, "/var/state/orderboard/updater_history"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
      {nullptr, "home/ann", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg_state_home ? c.xdg_state_home : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    EXPECT_EQ(history_path(c.xdg_state_home, c.home), c.path);
  }
}

}  // namespace
