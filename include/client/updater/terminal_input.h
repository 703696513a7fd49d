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

// A status word in any letter case, with blanks or '-' for its '_' ("in
// progress" and "in_progress" are IN_PROGRESS): "unknown status: TYPED; one
// of NEW, IN_PROGRESS, DONE" (for orders also DELIVERED), or "a status is
// needed; one of ..." for an empty line.
std::string check_item_status(const std::string& typed, ItemStatus& value);
std::string check_order_status(const std::string& typed, OrderStatus& value);

// An item id of a new order: typed as check_positive takes it, or an empty
// line for default_id; refused when the order has it already ("item id 10
// is in this order already").
std::string check_new_item_id(const std::string& typed, const std::vector<int>& taken,
                              int default_id, int& value);

// The default item id of a new order's next item: one more than the
// largest taken, 1 for the first.
int next_free_item_id(const std::vector<int>& taken);

// "item id [N]: ", the prompt that shows the default.
std::string item_id_prompt(int default_id);

// No order the server hands out has a lower id.
constexpr int kFirstOrderId = 1000;

// What one updater session knows for certain about order ids, from the
// answers to its own requests: ids are handed out in rising order and
// never again, so an id below one this session saw created, that the
// server then said it has no order for, was delivered and stays gone; so
// does an order this session delivered. A server that restarted may begin
// again (in memory): forget() after a reconnect. What it cannot know (an
// order another updater made or delivered) it never claims. Not
// thread-safe.
class OrderIdKnowledge {
 public:
  // The answer to one of this session's requests about order_id ("" for
  // ORDER_NEW), OK or not: "Created order id N", "No order with id N", an
  // OK to a delivery.
  void created(int order_id);
  void delivered(int order_id);
  void not_found(int order_id);
  void forget();

  // "" when an order with that id may be open, else why none is: "no
  // order has an id below 1000", "order N was delivered from here",
  // "order N is no longer open".
  std::string why_not_open(int order_id) const;

 private:
  int highest_created = 0;
  std::vector<int> gone;           // ids no longer open, sorted
  std::vector<int> delivered_ids;  // delivered by this session, sorted
};

// An order id as check_positive takes it, that knowledge does not rule out.
std::string check_order_id(const std::string& typed, const OrderIdKnowledge& knowledge,
                           int& value);

// The order id in an OK answer "Created order id N", or 0.
int created_order_id(const std::string& answer);

// What to say of a line at "> " that is no command: "unknown command: TYPED;
// did you mean item_update?" when a command is near it (in any letter case:
// a start of only that command, or one or two keys off, more than one when
// they are as near), else "unknown command: TYPED (help lists the
// commands)".
std::string unknown_command_text(const std::string& typed);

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
