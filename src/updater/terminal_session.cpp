// The command loop for a person at a terminal: every field has a prompt, a
// field that cannot go into a request is asked again with the reason, and
// nothing is sent before all fields of a command are good. Ctrl-C drops the
// line at "> " and abandons the command in a field.

#include <clocale>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "client/client_session.h"
#include "io/framing.h"
#include "line_editor.h"
#include "model/order.h"
#include "updater.h"
#include "updater/terminal_input.h"
#include "util/trim.h"
#include "wire/codec.h"

namespace Updater {
namespace {

// The placeholder id that the server demands of a new order and replaces.
constexpr int kNewOrderId = 1;

const std::vector<std::string> kNoWords;

// The reason a typed field was refused, or "" once it has been taken.
using Check = std::function<std::string(const std::string&)>;

// The fields of one command, asked one after the other.
class FieldAsker {
 public:
  explicit FieldAsker(LineEditor& editor_) : editor(editor_) {}

  // Asks until check takes the line; false when the person abandons the
  // command (Ctrl-C, or Ctrl-D on an empty field).
  bool ask(const std::string& prompt, const Check& check,
           const std::vector<std::string>& words = kNoWords) {
    for (;;) {
      std::string line;
      LineEditor::Outcome outcome = editor.read(prompt, words, true, false, line);
      if (outcome != LineEditor::Outcome::LINE) {
        std::cout << (outcome == LineEditor::Outcome::INTERRUPTED ? "^C\n" : "\n");
        return false;
      }
      std::string reason = check(line);
      if (reason.empty()) return true;
      std::cout << reason << "\n";
    }
  }

  bool ask_number(const std::string& prompt, int& value) {
    return ask(prompt, [&](const std::string& typed) { return check_positive(typed, value); });
  }

  bool ask_item_status(ItemStatus& value) {
    return ask(
        status_prompt(item_status_words()),
        [&](const std::string& typed) { return check_item_status(typed, value); },
        item_status_words());
  }

  bool ask_order_status(OrderStatus& value) {
    return ask(
        status_prompt(order_status_words()),
        [&](const std::string& typed) { return check_order_status(typed, value); },
        order_status_words());
  }

 private:
  LineEditor& editor;
};

std::optional<Message> ask_order_new(FieldAsker& fields) {
  int count = 0;
  if (!fields.ask_number("number of items: ", count)) return std::nullopt;
  auto order = std::make_shared<Order>(kNewOrderId, OrderStatus::NEW);
  for (int i = 1; i <= count; ++i) {
    if (count > 1) std::cout << "item " << i << " of " << count << "\n";
    int item_id = 0;
    std::string description;
    int quantity = 0;
    if (!fields.ask_number("item id: ", item_id) ||
        !fields.ask(
            "description: ",
            [&](const std::string& typed) { return check_description(typed, description); }) ||
        !fields.ask_number("quantity: ", quantity)) {
      return std::nullopt;
    }
    order->add_item(
        std::make_shared<Item>(kNewOrderId, item_id, ItemStatus::NEW, description, quantity));
  }
  return Message(MessageType::ORDER_NEW, order);
}

std::optional<Message> ask_item_update(FieldAsker& fields) {
  int order_id = 0;
  int item_id = 0;
  ItemStatus status = ItemStatus::INVALID;
  if (!fields.ask_number("order id: ", order_id) || !fields.ask_number("item id: ", item_id) ||
      !fields.ask_item_status(status)) {
    return std::nullopt;
  }
  return Message(MessageType::ITEM_UPDATE, order_id, item_id, status);
}

std::optional<Message> ask_order_update(FieldAsker& fields) {
  int order_id = 0;
  OrderStatus status = OrderStatus::INVALID;
  if (!fields.ask_number("order id: ", order_id) || !fields.ask_order_status(status)) {
    return std::nullopt;
  }
  return Message(MessageType::ORDER_UPDATE, order_id, status);
}

void print_help(const std::string& host, const std::string& port) {
  std::cout << "Commands (each asks for its fields in turn):\n"
               "  order_new     number of items, then for each: item id, description, quantity\n"
               "  item_update   order id, item id, status (NEW, IN_PROGRESS, DONE)\n"
               "  order_update  order id, status (DELIVERED once the order is DONE)\n"
               "  help          this list\n"
               "  quit          log out and leave (Ctrl-D does the same)\n"
               "Tab completes commands and statuses; Up and Down recall earlier commands,\n"
               "Ctrl-R searches them. Ctrl-C abandons a command: nothing is sent.\n"
               "The open orders are on the board: display "
            << host << " " << port << "\n";
}

// The request fits in one frame; a longer one is refused before sending,
// the person can then split the order.
bool fits_in_a_frame(const Message& request) {
  std::string line;
  Wire::encode(request, line);
  if (line.size() <= kMaxFrameData) return true;
  std::cout << "request too long (" << line.size() << " characters, at most " << kMaxFrameData
            << "); nothing sent\n";
  return false;
}

}  // namespace

void run_terminal_commands(int fd, const std::string& host, const std::string& port) {
  // libedit reads and shows characters of the person's locale.
  std::setlocale(LC_CTYPE, "");
  LineEditor editor(history_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")));
  FieldAsker fields(editor);
  const std::map<std::string, std::function<std::optional<Message>(FieldAsker&)>> requests = {
      {"order_new", ask_order_new},
      {"item_update", ask_item_update},
      {"order_update", ask_order_update}};
  for (;;) {
    std::string line;
    LineEditor::Outcome outcome = editor.read("> ", command_words(), false, true, line);
    if (outcome == LineEditor::Outcome::INTERRUPTED) {
      std::cout << "^C\n";
      continue;
    }
    if (outcome == LineEditor::Outcome::ENDED) {
      // As a shell does: the next output starts on a line of its own.
      std::cout << "\n" << std::flush;
      send_quit(fd);
      return;
    }
    std::string command = Util::trim(line);
    if (command.empty()) continue;
    auto request = requests.find(command);
    bool known = request != requests.end() || command == "help" || command == "quit";
    // Only command words: a password typed at "> " by mistake stays out.
    if (known) editor.remember(command);
    if (command == "quit") {
      send_quit(fd);
      return;
    }
    if (command == "help") {
      print_help(host, port);
    } else if (!known) {
      std::cout << "unknown command: " << command << " (help lists the commands)\n";
    } else if (std::optional<Message> message = request->second(fields)) {
      if (fits_in_a_frame(*message)) send_and_print_reply(fd, *message);
    } else {
      std::cout << command << " abandoned; nothing sent\n";
    }
  }
}

}  // namespace Updater
