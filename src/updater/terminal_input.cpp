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
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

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

// The word among words that typed names in any letter case, or the reason
// there is none.
std::string check_status_word(const std::string& typed, const std::vector<std::string>& words,
                              std::string& word) {
  std::string text = Util::trim(typed);
  if (text.empty()) return "a status is needed; one of " + listed(words);
  auto found = std::find(words.begin(), words.end(), upper(text));
  if (found == words.end()) return "unknown status: " + text + "; one of " + listed(words);
  word = *found;
  return "";
}

bool absolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

}  // namespace

std::string check_positive(const std::string& typed, int& value) {
  std::string text = Util::trim(typed);
  std::size_t digits_at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits_at == text.size() ||
      text.find_first_not_of("0123456789", digits_at) != std::string::npos) {
    return "not a number";
  }
  bool negative = text[0] == '-';
  long long number = 0;
  for (std::size_t i = digits_at; i < text.size(); ++i) {
    number = number * 10 + (text[i] - '0');
    if (number > INT_MAX) break;  // big enough to refuse; no overflow
  }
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
  if (problem.empty()) value = item_status_from_string(word);
  return problem;
}

std::string check_order_status(const std::string& typed, OrderStatus& value) {
  std::string word;
  std::string problem = check_status_word(typed, order_status_words(), word);
  if (problem.empty()) value = order_status_from_string(word);
  return problem;
}

const std::vector<std::string>& command_words() {
  static const std::vector<std::string> words = {"help", "item_update", "order_new", "order_update",
                                                 "quit"};
  return words;
}

const std::vector<std::string>& item_status_words() {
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
    shared.resize(n);
  }
  result.text = shared.size() >= typed.size() ? shared : typed;
  if (result.choices.size() == 1) result.choices.clear();
  return result;
}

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
