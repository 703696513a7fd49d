/*
 * Turns what a person types into checked values and builds the prompts, suggestions and
 * completions around them. The check functions share one contract: they return "" and write their
 * output when the text is good, or return a reason and leave the output alone, so that a caller
 * can ask again. OrderIdKnowledge adds what the server's answers have shown about order ids, which
 * check_order_id consults before a request is built.
 */
#include "updater/terminal_input.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "client/client_session.h"
#include "util/trim.h"
#include "wire/enum_text.h"

namespace Updater {
namespace {

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, which a plain char of a non-ASCII
  // letter can be; hence the cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An empty start matches every word, so completing at an empty field offers the whole list.
bool starts_with(const std::string& word, const std::string& start, bool ignore_case) {
  if (word.size() < start.size()) return false;
  std::string head = word.substr(0, start.size());
  return ignore_case ? upper(head) == upper(start) : head == start;
}

std::string listed(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

// "in progress", "In-Progress" and "IN_PROGRESS" spelled as the status word
// IN_PROGRESS: upper case, each run of blanks and '-' one '_'.
std::string status_spelling(const std::string& text) {
  std::string word;
  bool in_gap = false;
  for (char c : upper(text)) {
    const bool gap = c == ' ' || c == '\t' || c == '-';
    // Only the first blank or '-' of a run adds '_': "in - progress" becomes "IN_PROGRESS".
    if (gap && !in_gap) word += '_';
    if (!gap) word += c;
    in_gap = gap;
  }
  return word;
}

// The word among words that typed names in any letter case, or the reason
// there is none.
std::string check_status_word(const std::string& typed, const std::vector<std::string>& words,
                              std::string& word) {
  // Trimmed before the spelling is changed, or blanks at the ends would turn into '_' and spoil
  // the match.
  std::string text = Util::trim(typed);
  if (text.empty()) return "a status is needed; one of " + listed(words);
  auto found = std::find(words.begin(), words.end(), status_spelling(text));
  if (found == words.end()) return "unknown status: " + text + "; one of " + listed(words);
  word = *found;
  return "";
}

// Accepts the null that getenv gives for an unset variable; an empty string fails too, as its
// first character is the terminator.
bool absolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

// The keys that turn one word into the other: insertions, deletions,
// replacements and swaps of two neighbours (optimal string alignment).
std::size_t keys_apart(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for an empty word, reached by deleting or inserting everything.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
      // The last two characters are the same pair in swapped order, so one swap is enough: "qiut"
      // is 1 away from "quit", where replacements alone would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The commands typed is nearest to, in any letter case: those it is the
// start of, else those the fewest keys away (at most one for a short word,
// two for a longer one); none when nothing is that near.
std::vector<std::string> nearest_commands(const std::string& typed) {
  const std::string text = upper(typed);
  std::vector<std::string> starting;
  for (const auto& word : command_words()) {
    if (starts_with(word, text, true)) starting.push_back(word);
  }
  // A typed beginning wins over spelling distance: "order" gives order_new and order_update,
  // though each is more than two keys away.
  if (!starting.empty()) return starting;
  const std::size_t limit = text.size() <= 3 ? 1 : 2;
  std::vector<std::string> nearest;
  // One past the limit, so that the first word within the limit counts as an improvement.
  std::size_t best = limit + 1;
  for (const auto& word : command_words()) {
    const std::size_t apart = keys_apart(text, upper(word));
    // A strictly nearer word throws out the earlier ones, while a word at the same distance joins
    // them.
    if (apart < best) nearest.clear();
    if (apart <= std::min(best, limit)) {
      nearest.push_back(word);
      best = apart;
    }
  }
  return nearest;
}

// The binary search needs ascending order, which insert_sorted keeps.
bool contains(const std::vector<int>& sorted, int id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

void insert_sorted(std::vector<int>& sorted, int id) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), id);
  // An id already there is not added again, so repeated answers about one order do not grow the
  // list.
  if (at == sorted.end() || *at != id) sorted.insert(at, id);
}

}  // namespace

std::string check_positive(const std::string& typed, int& value) {
  std::string text = Util::trim(typed);
  std::size_t digits_at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Catches empty text and a lone sign, where no digit follows; past this point text[0] exists.
  if (digits_at == text.size() ||
      text.find_first_not_of("0123456789", digits_at) != std::string::npos) {
    return "not a number";
  }
  bool negative = text[0] == '-';
  long long number = 0;
  for (std::size_t i = digits_at; i < text.size(); ++i) {
    number = number * 10 + (text[i] - '0');
    // number was at most INT_MAX before this digit, so the step fits in long long. "2147483648"
    // leaves the loop one above the limit and is refused below.
    if (number > INT_MAX) break;  // big enough to refuse; no overflow
  }
  // The sign is tested first, so a huge negative number gets this reason and not the one about the
  // maximum. "-0" is refused here too.
  if (negative || number == 0) return "must be 1 or more";
  if (number > INT_MAX) return "must be at most " + std::to_string(INT_MAX);
  value = static_cast<int>(number);
  return "";
}

std::string check_description(const std::string& typed, std::string& value) {
  std::string text = Util::trim(typed);
  if (text.empty()) return "description must not be empty";
  std::string problem = ClientSide::description_separator_problem(text);
  if (!problem.empty()) return problem;
  // A board would show them as '?' and a log as escapes: never what was meant.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        // As unsigned, the bytes of UTF-8 letters are 0x80 or more and pass; a signed char would
        // make them negative and so below 0x20.
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return "description must not contain control characters";
  }
  value = text;
  return "";
}

std::string check_item_status(const std::string& typed, ItemStatus& value) {
  std::string word;
  std::string problem = check_status_word(typed, item_status_words(), word);
  // Converted only after the word was found in the list, so the conversion never sees unknown
  // text.
  if (problem.empty()) value = item_status_from_string(word);
  return problem;
}

std::string check_order_status(const std::string& typed, OrderStatus& value) {
  std::string word;
  std::string problem = check_status_word(typed, order_status_words(), word);
  if (problem.empty()) value = order_status_from_string(word);
  return problem;
}

std::string check_new_item_id(const std::string& typed, const std::vector<int>& taken,
                              int default_id, int& value) {
  // An empty line keeps the default, which still goes through the check against taken. With 1 and
  // 2 taken and 3 as default, Enter gives 3 and "2" is refused.
  int id = default_id;
  if (!Util::trim(typed).empty()) {
    std::string problem = check_positive(typed, id);
    if (!problem.empty()) return problem;
  }
  if (std::find(taken.begin(), taken.end(), id) != taken.end()) {
    return "item id " + std::to_string(id) + " is in this order already";
  }
  value = id;
  return "";
}

int next_free_item_id(const std::vector<int>& taken) {
  if (taken.empty()) return 1;
  // Counts on from the largest id and leaves gaps alone: after 1 and 5 comes 6.
  const int largest = *std::max_element(taken.begin(), taken.end());
  // Past the largest int there is no larger id: the lowest free one then.
  if (largest < INT_MAX) return largest + 1;
  // Reached only when INT_MAX itself is taken: with 1 and INT_MAX taken the answer is 2.
  int id = 1;
  while (std::find(taken.begin(), taken.end(), id) != taken.end()) ++id;
  return id;
}

std::string item_id_prompt(int default_id) {
  return "item id [" + std::to_string(default_id) + "]: ";
}

void OrderIdKnowledge::created(int order_id) {
  highest_created = std::max(highest_created, order_id);
}

void OrderIdKnowledge::delivered(int order_id) {
  insert_sorted(delivered_ids, order_id);
}

// With 12 as the highest id created, a miss on 10 is recorded and a miss on 15 is ignored.
void OrderIdKnowledge::not_found(int order_id) {
  // Only an id handed out before is gone for good; a higher one may be
  // the next one handed out.
  if (order_id <= highest_created) insert_sorted(gone, order_id);
}

// The session calls this after a reconnect, since remembered ids could otherwise block orders of a
// restarted server.
void OrderIdKnowledge::forget() {
  *this = OrderIdKnowledge();
}

// An empty answer means that nothing speaks against the id, not that the order is open; the server
// decides that. An id in both lists is reported as delivered.
std::string OrderIdKnowledge::why_not_open(int order_id) const {
  if (order_id < kFirstOrderId) {
    return "no order has an id below " + std::to_string(kFirstOrderId);
  }
  if (contains(delivered_ids, order_id)) {
    return "order " + std::to_string(order_id) + " was delivered from here";
  }
  if (contains(gone, order_id)) return "order " + std::to_string(order_id) + " is no longer open";
  return "";
}

std::string check_order_id(const std::string& typed, const OrderIdKnowledge& knowledge,
                           int& value) {
  // A local id keeps value untouched when the number is good but the order is known to be closed.
  int id = 0;
  std::string problem = check_positive(typed, id);
  if (problem.empty()) problem = knowledge.why_not_open(id);
  if (problem.empty()) value = id;
  return problem;
}

int created_order_id(const std::string& answer) {
  const std::string prefix = "Created order id ";
  // rfind from position 0 tests only the start of the answer. 0 can stand for "no id" because
  // check_positive never accepts it.
  if (answer.rfind(prefix, 0) != 0) return 0;
  int id = 0;
  return check_positive(answer.substr(prefix.size()), id).empty() ? id : 0;
}

std::string unknown_command_text(const std::string& typed) {
  const std::vector<std::string> near = nearest_commands(typed);
  if (near.empty()) return "unknown command: " + typed + " (help lists the commands)";
  std::string choices;
  for (std::size_t i = 0; i < near.size(); ++i) {
    // Two choices read "a or b", three read "a, b or c".
    choices += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
  }
  return "unknown command: " + typed + "; did you mean " + choices + "?";
}

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<std::string>& command_words() {
  static const std::vector<std::string> words = {"help", "item_update", "order_new", "order_update",
                                                 "quit"};
  return words;
}

const std::vector<std::string>& item_status_words() {
  // Words here must be in upper case with '_' between parts, the form status_spelling produces, or
  // typed text would never match them.
  static const std::vector<std::string> words = {"NEW", "IN_PROGRESS", "DONE"};
  return words;
}

const std::vector<std::string>& order_status_words() {
  static const std::vector<std::string> words = {"NEW", "IN_PROGRESS", "DONE", "DELIVERED"};
  return words;
}

std::string status_prompt(const std::vector<std::string>& words) {
  return "status (" + listed(words) + "): ";
}

Completion complete(const std::string& typed, const std::vector<std::string>& words,
                    bool ignore_case) {
  Completion result;
  for (const auto& word : words) {
    if (starts_with(word, typed, ignore_case)) result.choices.push_back(word);
  }
  if (result.choices.empty()) return result;
  std::string shared = result.choices.front();
  for (const auto& word : result.choices) {
    std::size_t n = 0;
    while (n < shared.size() && n < word.size() && shared[n] == word[n]) ++n;
    // Cut down to what each choice so far has in common: "o" ends as "order_", with both order
    // commands as choices.
    shared.resize(n);
  }
  // When case is ignored, choices may differ in case within the typed part and share less than was
  // typed; the typed text then stays, so completion never shortens it.
  result.text = shared.size() >= typed.size() ? shared : typed;
  // A single match is complete in text, so there is nothing left to choose from.
  if (result.choices.size() == 1) result.choices.clear();
  return result;
}

// A relative path counts as unset, so the file's place does not depend on the working directory.
// With neither path usable, "" makes the editor keep no history.
std::string history_path(const char* xdg_state_home, const char* home) {
  std::string state;
  if (absolute(xdg_state_home)) {
    state = xdg_state_home;
  } else if (absolute(home)) {
    state = std::string(home) + "/.local/state";
  } else {
    return "";
  }
  return state + "/orderboard/updater_history";
}

}  // namespace Updater
