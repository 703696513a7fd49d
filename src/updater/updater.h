#pragma once

#include <memory>
#include <string>

#include "message.h"
#include "model/item.h"

// The operator's command-line client: one connection, one request and one
// reply at a time, commands and their fields read line by line from
// standard input. Single-threaded; everything here throws the system's
// exceptions (or std::invalid_argument / std::out_of_range from read_int),
// which main turns into an "Error: " line.
namespace Updater {

// Connects, logs in as UPDATER and runs the command loop until quit or the
// end of input (which quits too). Returns 0; the socket is closed on every
// way out.
int run_updater(const std::string& host, const std::string& port);

class ServerLink;

// The command loop for a person at a terminal (standard input and output
// both terminals), after the login: line editing and history, a prompt for
// every field, a refused field asked again with the reason, Ctrl-C
// abandoning a command, a lost connection made again through link.
// Returns after quit or Ctrl-D at "> ", both sending QUIT while connected;
// host and port name the server in the help text.
void run_terminal_commands(ServerLink& link, const std::string& host, const std::string& port);

// Sends QUIT and expects OK.
void send_quit(int fd);

// Sends the request, receives the one reply and prints it (print_reply).
void send_and_print_reply(int fd, const Message& request);

// Runs the command on the trimmed line; true only for quit.
bool handle_command(int fd, const std::string& command);

void handle_order_new(int fd);
void handle_item_update(int fd);
void handle_order_update(int fd);

// Reads item id, description and quantity, one line each; refuses a
// description that holds a separator before anything is sent.
std::shared_ptr<Item> read_item();

// "Success: TEXT" for OK, "Failure: TEXT" for ERROR, on standard output;
// any other type throws ProtocolError "Unexpected response typeTYPE".
void print_reply(const Message& reply);

// One line as a whole-line decimal int (see ClientSide::parse_int_line).
int read_int();

}  // namespace Updater
