/*
 * Checks the rules for what a user types at the updater's terminal: numbers, descriptions,
 * statuses, ids, commands, completion and the place of the history file. Most tests are tables of
 * typed text and expected outcome, run in a loop that names the failing row. The field checks
 * share one contract, tested by a common helper: a check returns an empty reason and stores the
 * value, or returns a reason and leaves the caller's variable alone. The test of order ids is
 * different, as its steps build on each other and must keep their order.
 */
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
  // Compared only when reason is empty; in refused rows it is a filler.
  T value;
};

// The callers name T because it cannot be deduced from a braced list of rows. The untouched value
// should differ from what a faulty check might store on refusal, or the second comparison proves
// nothing.
template <typename T, typename Check>
void expect_cases(const std::vector<Case<T>>& cases, Check check, T untouched) {
  for (const auto& c : cases) {
    SCOPED_TRACE("typed \"" + c.typed + "\"");
    // Set anew for each row, so that a value accepted earlier cannot hide a check that stored
    // nothing.
    T value = untouched;
    EXPECT_EQ(check(c.typed, value), c.reason);
    EXPECT_EQ(value, c.reason.empty() ? c.value : untouched);
  }
}

TEST(TerminalFields, NumbersAreWholeAndAtLeastOne) {
  // The limit is the largest 32-bit int. The rows take it, the number one above, and one too long
  // for 64 bits, which must give the same reason and not wrap around. A very large negative number
  // counts as too small, not as too large.
  const std::string too_large = "must be at most 2147483647";
  // The last row is what many terminals send for the up arrow. The start value is -1 because 0 is
  // itself among the refused inputs, and storing it would otherwise go unnoticed.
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
  // Blanks at the ends go before the test for emptiness, so " \t " counts as empty, while the
  // blank inside "green tea" stays. Letters outside ASCII must pass although their UTF-8 bytes are
  // above 0x7f; 0x7f itself is a control character.
  const std::string separators = "description must not contain '|', ',', ';' or ':'";
  // The literal with \x7f is split in two because a hex escape takes every hex digit that follows,
  // and the "a" would become part of it.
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
  // A run of blanks inside the words, or a hyphen, stands for the underscore, but a blank next to
  // an underscore does not. INVALID is an enumerator and yet no word a user may type, and
  // DELIVERED belongs to orders alone.
  const std::string items = "one of NEW, IN_PROGRESS, DONE";
  expect_cases<ItemStatus>({{"NEW", "", ItemStatus::NEW},
                            {"in_progress", "", ItemStatus::IN_PROGRESS},
                            {" Done ", "", ItemStatus::DONE},
                            {"in progress", "", ItemStatus::IN_PROGRESS},
                            {" In  Progress\t", "", ItemStatus::IN_PROGRESS},
                            {"IN-PROGRESS", "", ItemStatus::IN_PROGRESS},
                            {"in progres", "unknown status: in progres; " + items, {}},
                            {"inprogress", "unknown status: inprogress; " + items, {}},
                            {"in _progress", "unknown status: in _progress; " + items, {}},
                            {"INVALID", "unknown status: INVALID; " + items, {}},
                            {"DELIVERED", "unknown status: DELIVERED; " + items, {}},
                            {"", "a status is needed; " + items, {}}},
                           check_item_status, ItemStatus::INVALID);
  // The same rules with the longer list. The reason repeats the word in the user's own letter
  // case, as "invalid" shows.
  const std::string orders = "one of NEW, IN_PROGRESS, DONE, DELIVERED";
  expect_cases<OrderStatus>({{"delivered", "", OrderStatus::DELIVERED},
                             {"Done", "", OrderStatus::DONE},
                             {"invalid", "unknown status: invalid; " + orders, {}},
                             {"  ", "a status is needed; " + orders, {}}},
                            check_order_status, OrderStatus::INVALID);
}

// An empty answer takes the offered id: with 1 and 2 taken, that is 3. A typed id may leave a gap,
// as 7 does, but may not repeat one of the order's.
TEST(TerminalFields, NewItemIdsDefaultToTheNextFreeOneAndNeverRepeat) {
  struct IdCase {
    std::string typed;
    std::vector<int> taken;
    std::string reason;
    int value;
  };
  const std::vector<IdCase> cases = {
      {"", {}, "", 1},
      {"  ", {1, 2}, "", 3},
      {"7", {1, 2}, "", 7},
      {" 2 ", {1, 2}, "item id 2 is in this order already", 0},
      {"x", {}, "not a number", 0},
      {"0", {}, "must be 1 or more", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed \"" + c.typed + "\"");
    // Refused rows expect 0 because that is the value before the call, not because the check
    // stores it.
    int value = 0;
    EXPECT_EQ(check_new_item_id(c.typed, c.taken, next_free_item_id(c.taken), value), c.reason);
    EXPECT_EQ(value, c.value);
  }
  // A default that is taken (it cannot be, from next_free_item_id) is refused too.
  int value = 0;
  EXPECT_EQ(check_new_item_id("", {4}, 4, value), "item id 4 is in this order already");

  // The next id is one above the highest, not the first gap: 3 and 1 give 4, not 2. Above
  // 2147483647 an int has no room, so low ids are used again: 1, or 2 when 1 is taken.
  EXPECT_EQ(next_free_item_id({}), 1);
  EXPECT_EQ(next_free_item_id({10}), 11);
  EXPECT_EQ(next_free_item_id({3, 1}), 4);
  EXPECT_EQ(next_free_item_id({2147483647}), 1);
  EXPECT_EQ(next_free_item_id({2147483647, 1}), 2);
  EXPECT_EQ(item_id_prompt(3), "item id [3]: ");
}

// What the answers of one session tell for certain, step by step.
TEST(TerminalFields, OrderIdsKnownToBeClosedAreSaidAndNothingElse) {
  // The object collects answers, and an empty reason means only that nothing rules the id out. Ids
  // start at 1000, so lower ones are refused before anything is learned.
  OrderIdKnowledge knowledge;
  const std::string below = "no order has an id below 1000";
  EXPECT_EQ(knowledge.why_not_open(999), below);
  EXPECT_EQ(knowledge.why_not_open(1), below);
  EXPECT_EQ(knowledge.why_not_open(1000), "");
  // Not there now, but it may be the next one handed out.
  knowledge.not_found(1005);
  EXPECT_EQ(knowledge.why_not_open(1005), "");
  // Creating 1003 shows that the ids up to it have been handed out. A missing 1002 must therefore
  // be closed, while a missing 1004 may still come.
  knowledge.created(1003);
  knowledge.not_found(1002);
  knowledge.not_found(1004);
  EXPECT_EQ(knowledge.why_not_open(1002), "order 1002 is no longer open");
  EXPECT_EQ(knowledge.why_not_open(1003), "");
  EXPECT_EQ(knowledge.why_not_open(1004), "");
  EXPECT_EQ(knowledge.why_not_open(1001), "");  // perhaps another updater's, still open
  knowledge.delivered(1003);
  EXPECT_EQ(knowledge.why_not_open(1003), "order 1003 was delivered from here");
  // A new run of the server may hand the same ids out again.
  knowledge.forget();
  // Both kinds of knowledge must go, the order found missing and the one delivered. The lower
  // bound of 1000 does not depend on the session and stays.
  for (int id : {1002, 1003}) EXPECT_EQ(knowledge.why_not_open(id), "") << id;
  EXPECT_EQ(knowledge.why_not_open(999), below);

  // A delivery counts without a creation seen before it, as the knowledge was just emptied.
  knowledge.delivered(1000);
  expect_cases<int>({{" 1001 ", "", 1001},
                     {"999", below, 0},
                     {"1000", "order 1000 was delivered from here", 0},
                     {"abc", "not a number", 0}},
                    [&](const std::string& typed, int& id) {
                      // Binds the knowledge, so that the check has the two arguments the helper
                      // calls it with.
                      return check_order_id(typed, knowledge, id);
                    },
                    -1);
  // 0 stands for a text without an id and cannot be mistaken for one, since order ids start at
  // 1000.
  EXPECT_EQ(created_order_id("Created order id 1000"), 1000);
  EXPECT_EQ(created_order_id("Created order id x"), 0);
  EXPECT_EQ(created_order_id("successful item update"), 0);
}

// A suggestion may come from another letter case, a missing underscore, swapped or missing
// letters, or the start of a command. "order" begins two commands, so both are named. The end of a
// command is not enough: "update" gets only the pointer to help.
TEST(TerminalFields, AnUnknownCommandGetsTheNearestKnownOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QUIT", "unknown command: QUIT; did you mean quit?"},
      {"itemupdate", "unknown command: itemupdate; did you mean item_update?"},
      {"item_updaet", "unknown command: item_updaet; did you mean item_update?"},
      {"item", "unknown command: item; did you mean item_update?"},
      {"ordr_new", "unknown command: ordr_new; did you mean order_new?"},
      {"order", "unknown command: order; did you mean order_new or order_update?"},
      {"hlep", "unknown command: hlep; did you mean help?"},
      {"quti", "unknown command: quti; did you mean quit?"},
      {"qx", "unknown command: qx (help lists the commands)"},
      {"secret", "unknown command: secret (help lists the commands)"},
      {"x", "unknown command: x (help lists the commands)"},
      {"update", "unknown command: update (help lists the commands)"},
      {"order_new 3", "unknown command: order_new 3; did you mean order_new?"},
  };
  for (const auto& [typed, text] : cases) EXPECT_EQ(unknown_command_text(typed), text);
}

TEST(TerminalFields, StatusPromptListsTheWords) {
  // The prompts keep the order of the word lists, which is also the order in the reasons for a
  // refused status.
  EXPECT_EQ(status_prompt(item_status_words()), "status (NEW, IN_PROGRESS, DONE): ");
  EXPECT_EQ(status_prompt(order_status_words()), "status (NEW, IN_PROGRESS, DONE, DELIVERED): ");
}

TEST(TerminalCompletion, CompletesToWhatTheCandidatesShare) {
  struct Completes {
    std::string typed;
    // Points to the list the program itself uses, so the row for empty input expects every command
    // in that list's order.
    const std::vector<std::string>* words;
    bool ignore_case;
    // The longest start shared by the matching words, in their spelling: "d" becomes "D" for DONE
    // and DELIVERED when case is ignored.
    std::string text;
    // Filled only when several words match. Empty text with choices means that they share no
    // start, and empty text without choices that nothing matches.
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
    // Null stands for an unset variable, which is a different input from an empty one, though both
    // must lead to the same path.
    const char* xdg_state_home;
    const char* home;
    std::string path;
  };
  // A state directory that is unset, empty or relative gives way to the one under the home
  // directory. When that is no absolute path either, the result is empty: there is no place for
  // the file.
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
    // The replacement text is needed because a std::string must not be built from a null pointer.
    SCOPED_TRACE(std::string(c.xdg_state_home ? c.xdg_state_home : "(unset)") + " " +
                 (c.home ? c.home : "(unset)"));
    EXPECT_EQ(history_path(c.xdg_state_home, c.home), c.path);
  }
}

}  // namespace
