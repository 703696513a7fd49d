// The command loop for a person at a terminal: every field has a prompt, a
// field that cannot go into a request is asked again with the reason, and
// nothing is sent before all fields of a command are good. Ctrl-C drops the
// line at "> " and abandons the command in a field. A lost connection is
// noticed while a line is typed, made again, and the line kept.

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
#include "server_link.h"
#include "updater.h"
#include "updater/terminal_input.h"
#include "util/trim.h"
#include "wire/codec.h"
#include "wire/enum_text.h"

namespace Updater {
namespace {

// The placeholder id that the server demands of a new order and replaces.
constexpr int kNewOrderId = 1;

const std::vector<std::string> kNoWords;

// The reason a typed field was refused, or "" once it has been taken.
using Check = std::function<std::string(const std::string&)>;

// One person's session: the editor, the link to the server and what the
// answers have taught about order ids.
class TerminalSession {
 public:
  TerminalSession(LineEditor& editor_, ServerLink& link_) : editor(editor_), link(link_) {}

  // Reads a line at prompt, watching the connection meanwhile: a loss is
  // said and mended, and the line typed so far is kept. Returns the
  // editor's outcome, never WATCHED.
  LineEditor::Outcome read(const std::string& prompt, const std::vector<std::string>& words,
                           bool ignore_case, bool with_history, std::string& line) {
    for (;;) {
      LineEditor::Outcome outcome =
          editor.read(prompt, words, ignore_case, with_history, line, link.fd());
      if (outcome != LineEditor::Outcome::WATCHED) return outcome;
      std::string reason = link.lost_reason();
      if (reason.empty()) continue;
      std::cout << "\n";
      reconnect(reason);
    }
  }

  // Asks until check takes the line; false when the person abandons the
  // command (Ctrl-C, or Ctrl-D on an empty field).
  bool ask(const std::string& prompt, const Check& check,
           const std::vector<std::string>& words = kNoWords) {
    for (;;) {
      std::string line;
      LineEditor::Outcome outcome = read(prompt, words, true, false, line);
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

  bool ask_order_id(int& value) {
    return ask("order id: ",
               [&](const std::string& typed) { return check_order_id(typed, knowledge, value); });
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

  // Sends the request and prints its answer; what names it in the notice
  // of an unknown outcome.
  void send(const Message& request, const std::string& what) {
    Message reply;
    std::string loss;
    const int reconnects_before = link.reconnects();
    ServerLink::Outcome outcome = link.request(request, reply, loss);
    if (link.reconnects() != reconnects_before) knowledge.forget();
    if (outcome == ServerLink::Outcome::UNANSWERED) {
      // It may or may not have been carried out: sending it again could
      // do it twice.
      std::cout << "unknown outcome: " << what
                << " was sent, but the connection was lost before the answer; look at the "
                   "board before sending it again\n";
      reconnect(loss);
      return;
    }
    learn(request, reply);
    print_reply(reply);
  }

  void quit() { link.quit(); }

 private:
  void reconnect(const std::string& reason) {
    link.reconnect(reason);
    // Perhaps a new run of the server, which may hand out ids afresh.
    knowledge.forget();
  }

  void learn(const Message& request, const Message& reply) {
    const bool ok = reply.get_type() == MessageType::OK;
    if (request.get_type() == MessageType::ORDER_NEW && ok) {
      if (int id = created_order_id(reply.get_text())) knowledge.created(id);
    } else if (request.get_type() == MessageType::ORDER_UPDATE && ok &&
               request.get_order_status() == OrderStatus::DELIVERED) {
      knowledge.delivered(request.get_order_id());
    } else if (reply.get_type() == MessageType::ERROR &&
               reply.get_text() == "No order with id " + std::to_string(request.get_order_id())) {
      knowledge.not_found(request.get_order_id());
    }
  }

  LineEditor& editor;
  ServerLink& link;
  OrderIdKnowledge knowledge;
};

// A request and the words that name it to the person.
struct Request {
  Message message;
  std::string what;
};

std::optional<Request> ask_order_new(TerminalSession& session) {
  int count = 0;
  if (!session.ask_number("number of items: ", count)) return std::nullopt;
  auto order = std::make_shared<Order>(kNewOrderId, OrderStatus::NEW);
  std::vector<int> taken;
  for (int i = 1; i <= count; ++i) {
    if (count > 1) std::cout << "item " << i << " of " << count << "\n";
    const int next_id = next_free_item_id(taken);
    int item_id = 0;
    std::string description;
    int quantity = 0;
    if (!session.ask(item_id_prompt(next_id),
                     [&](const std::string& typed) {
                       return check_new_item_id(typed, taken, next_id, item_id);
                     }) ||
        !session.ask(
            "description: ",
            [&](const std::string& typed) { return check_description(typed, description); }) ||
        !session.ask_number("quantity: ", quantity)) {
      return std::nullopt;
    }
    taken.push_back(item_id);
    order->add_item(
        std::make_shared<Item>(kNewOrderId, item_id, ItemStatus::NEW, description, quantity));
  }
  return Request{Message(MessageType::ORDER_NEW, order),
                 "order_new (" + std::to_string(count) + (count == 1 ? " item)" : " items)")};
}

std::optional<Request> ask_item_update(TerminalSession& session) {
  int order_id = 0;
  int item_id = 0;
  ItemStatus status = ItemStatus::INVALID;
  if (!session.ask_order_id(order_id) || !session.ask_number("item id: ", item_id) ||
      !session.ask_item_status(status)) {
    return std::nullopt;
  }
  return Request{Message(MessageType::ITEM_UPDATE, order_id, item_id, status),
                 "item_update of order " + std::to_string(order_id) + " (item " +
                     std::to_string(item_id) + " to " + to_string(status) + ")"};
}

std::optional<Request> ask_order_update(TerminalSession& session) {
  int order_id = 0;
  OrderStatus status = OrderStatus::INVALID;
  if (!session.ask_order_id(order_id) || !session.ask_order_status(status)) {
    return std::nullopt;
  }
  return Request{Message(MessageType::ORDER_UPDATE, order_id, status),
                 "order_update of order " + std::to_string(order_id) + " (to " +
                     to_string(status) + ")"};
}

void print_help(const std::string& host, const std::string& port) {
  std::cout << "Commands (each asks for its fields in turn):\n"
               "  order_new     number of items, then for each: item id (Enter takes the\n"
               "                one shown), description, quantity\n"
               "  item_update   order id, item id, status (NEW, IN_PROGRESS, DONE)\n"
               "  order_update  order id, status (DELIVERED once the order is DONE)\n"
               "  help          this list\n"
               "  quit          log out and leave (Ctrl-D does the same)\n"
               "Tab completes commands and statuses; Up and Down recall earlier commands,\n"
               "Ctrl-R searches them. Ctrl-C abandons a command: nothing is sent.\n"
               "A lost connection is made again by itself, the line typed kept; a request\n"
               "whose answer was lost is never sent again by itself.\n"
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

void run_terminal_commands(ServerLink& link, const std::string& host, const std::string& port) {
  // libedit reads and shows characters of the person's locale.
  std::setlocale(LC_CTYPE, "");
  LineEditor editor(history_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")));
  TerminalSession session(editor, link);
  const std::map<std::string, std::function<std::optional<Request>(TerminalSession&)>> requests = {
      {"order_new", ask_order_new},
      {"item_update", ask_item_update},
      {"order_update", ask_order_update}};
  for (;;) {
    std::string line;
    LineEditor::Outcome outcome = session.read("> ", command_words(), false, true, line);
    if (outcome == LineEditor::Outcome::INTERRUPTED) {
      std::cout << "^C\n";
      continue;
    }
    if (outcome == LineEditor::Outcome::ENDED) {
      // As a shell does: the next output starts on a line of its own.
      std::cout << "\n" << std::flush;
      session.quit();
      return;
    }
    std::string command = Util::trim(line);
    if (command.empty()) continue;
    auto request = requests.find(command);
    bool known = request != requests.end() || command == "help" || command == "quit";
    // Only command words: a password typed at "> " by mistake stays out.
    if (known) editor.remember(command);
    if (command == "quit") {
      session.quit();
      return;
    }
    if (command == "help") {
      print_help(host, port);
    } else if (!known) {
      std::cout << unknown_command_text(command) << "\n";
    } else if (std::optional<Request> asked = request->second(session)) {
      if (fits_in_a_frame(asked->message)) session.send(asked->message, asked->what);
    } else {
      std::cout << command << " abandoned; nothing sent\n";
    }
  }
}

}  // namespace Updater
