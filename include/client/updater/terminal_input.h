#pragma once

#include <string>
#include <vector>

#include "model/status.h"

// What the updater accepts from a person at a terminal, apart from the
// terminal itself: the checks of typed fields with the reason shown when one
// is refused, the words that Tab completes, and where the command history
// lives. A refused field is asked again, so that a typo costs one field
// rather than the session. Pure functions; thread-safe.
namespace Updater {

// Each check_* returns "" and sets value when typed can go into a request,
// else the reason it cannot (value is then unchanged). Blanks around the
// typed text are ignored.

// A whole number from 1 to the largest int: "not a number",
// "must be 1 or more" or "must be at most 2147483647".
std::string check_positive(const std::string& typed, int& value);

// A description the order text can carry and a board can show: "description
// must not be empty", "description must not contain '|', ',', ';' or ':'",
// "description must not contain control characters".
std::string check_description(const std::string& typed, std::string& value);

// A status word in any letter case ("in_progress" is IN_PROGRESS): "unknown
// status: TYPED; one of NEW, IN_PROGRESS, DONE" (for orders also DELIVERED),
// or "a status is needed; one of ..." for an empty line.
std::string check_item_status(const std::string& typed, ItemStatus& value);
std::string check_order_status(const std::string& typed, OrderStatus& value);

// The words Tab completes: the commands at "> " (exact case) and the status
// words in a status field (any case).
const std::vector<std::string>& command_words();
const std::vector<std::string>& item_status_words();
const std::vector<std::string>& order_status_words();

// "status (NEW, IN_PROGRESS, DONE): ", from the words.
std::string status_prompt(const std::vector<std::string>& words);

// What Tab does to the typed start of a word: the longest text that every
// word starting with it shares (spelled as the words are), and those words
// when there is more than one. No word starts with it: text "" and no
// choices.
struct Completion {
  std::string text;
  std::vector<std::string> choices;
};
Completion complete(const std::string& typed, const std::vector<std::string>& words,
                    bool ignore_case);

// The history file: STATE/orderboard/updater_history, where STATE is
// xdg_state_home when it is an absolute path, else home + "/.local/state"
// when home is an absolute path; "" (no history) when neither is. Either
// argument may be null (the variable is not set).
std::string history_path(const char* xdg_state_home, const char* home);

}  // namespace Updater
