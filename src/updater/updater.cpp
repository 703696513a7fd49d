#include "updater.h"

#include <unistd.h>

#include <iostream>
#include <utility>

#include "client/client_session.h"
#include "client/line_input.h"
#include "exceptions.h"
#include "io/unique_fd.h"
#include "model/order.h"
#include "server_link.h"
#include "util/trim.h"
#include "wire/enum_text.h"

namespace Updater {
namespace {

// The placeholder id that the server demands of a new order and replaces.
constexpr int kNewOrderId = 1;

ClientSide::Credentials send_login(int fd) {
  ClientSide::Credentials credentials = ClientSide::prompt_credentials();
  ClientSide::log_in(fd, ClientMode::UPDATER, credentials);
  return credentials;
}

bool quit(int fd) {
  send_quit(fd);
  return true;
}

}  // namespace

void send_quit(int fd) {
  ClientSide::send_message(Message(MessageType::QUIT, "bye"), fd);
  ClientSide::expect_reply(fd, MessageType::OK);
}

void send_and_print_reply(int fd, const Message& request) {
  ClientSide::send_message(request, fd);
  Message reply;
  ClientSide::receive_message(fd, reply);
  print_reply(reply);
}

int run_updater(const std::string& host, const std::string& port) {
  UniqueFd socket(ClientSide::connect_to_server(host, port));
  ClientSide::Credentials credentials = send_login(socket.get());
  // A person at a terminal gets editing, forgiving fields and a connection
  // that mends itself; a script keeps the plain line protocol, byte for
  // byte, and ends at the first failure.
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    ServerLink link(host, port, std::move(credentials), std::move(socket));
    run_terminal_commands(link, host, port);
    return 0;
  }
  for (;;) {
    std::string line = ClientSide::prompt_line("> ");
    // End of input ends the conversation as quit does, like a shell on Ctrl-D.
    if (ClientSide::input_ended()) {
      quit(socket.get());
      break;
    }
    std::string command = Util::trim(line);
    if (command.empty()) continue;
    if (handle_command(socket.get(), command)) break;
  }
  return 0;
}

bool handle_command(int fd, const std::string& command) {
  if (command == "quit") return quit(fd);
  if (command == "order_new") {
    handle_order_new(fd);
  } else if (command == "item_update") {
    handle_item_update(fd);
  } else if (command == "order_update") {
    handle_order_update(fd);
  } else {
    std::cout << "TODO: handle " << command << " command\n";
  }
  return false;
}

void handle_order_new(int fd) {
  auto order = std::make_shared<Order>(kNewOrderId, OrderStatus::NEW);
  int count = read_int();
  for (int i = 0; i < count; ++i) order->add_item(read_item());
  // An order without items is refused by the encoder before anything is sent.
  send_and_print_reply(fd, Message(MessageType::ORDER_NEW, order));
}

void handle_item_update(int fd) {
  int order_id = read_int();
  int item_id = read_int();
  ItemStatus status = item_status_from_string(ClientSide::read_line());
  send_and_print_reply(fd, Message(MessageType::ITEM_UPDATE, order_id, item_id, status));
}

void handle_order_update(int fd) {
  int order_id = read_int();
  OrderStatus status = order_status_from_string(ClientSide::read_line());
  send_and_print_reply(fd, Message(MessageType::ORDER_UPDATE, order_id, status));
}

std::shared_ptr<Item> read_item() {
  int item_id = read_int();
  std::string description = ClientSide::read_line();
  ClientSide::check_description(description);
  int quantity = read_int();
  return std::make_shared<Item>(kNewOrderId, item_id, ItemStatus::NEW, description, quantity);
}

void print_reply(const Message& reply) {
  switch (reply.get_type()) {
    case MessageType::OK:
      std::cout << "Success: " << reply.get_text() << "\n";
      break;
    case MessageType::ERROR:
      std::cout << "Failure: " << reply.get_text() << "\n";
      break;
    default:
      throw ProtocolError("Unexpected response type" + to_string(reply.get_type()));
  }
}

int read_int() {
  return ClientSide::parse_int_line(ClientSide::read_line());
}

}  // namespace Updater
