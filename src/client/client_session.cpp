/*
 * The client's side of the conversation with the server: connecting, exchanging one encoded
 * message per string, logging in, and checking typed text before it is sent. log_in() expects to
 * be the first exchange on a descriptor from connect_to_server(). Trouble is reported by
 * exceptions, with ProtocolError carrying the text of a reply of the wrong type.
 */
#include "client/client_session.h"

#include <signal.h>

#include "client/line_input.h"
#include "exceptions.h"
#include "io/framing.h"
#include "io/socket.h"
#include "wire/codec.h"

namespace ClientSide {

// The caller owns the returned descriptor and must close it.
int connect_to_server(const std::string& host, const std::string& port) {
  std::string diagnostic;
  int fd = open_clientfd(host.c_str(), port.c_str(), &diagnostic);
  if (fd < 0) throw ConnectError("Could not connect to server at " + host + ":" + port, diagnostic);
  return fd;
}

void send_message(const Message& msg, int fd) {
  std::string line;
  Wire::encode(msg, line);
  write_string(line, fd);
}

void receive_message(int fd, Message& msg) {
  std::string line;
  read_string(fd, line);
  Wire::decode(line, msg);
}

// Passes no deadline to the read, unlike log_in(), which limits its wait.
void expect_reply(int fd, MessageType expected) {
  Message reply;
  receive_message(fd, reply);
  if (reply.get_type() != expected) throw ProtocolError(reply.get_text());
}

Credentials prompt_credentials() {
  // The LOGIN line has no escaping: a '|' would start a new field.
  Credentials credentials;
  credentials.user = prompt_line("username: ");
  // Checked before the password is asked for, so a bad name costs no second prompt.
  if (credentials.user.find('|') != std::string::npos) {
    throw Exception("user name must not contain '|'");
  }
  credentials.password = prompt_secret("password: ");
  if (credentials.password.find('|') != std::string::npos) {
    throw Exception("password must not contain '|'");
  }
  return credentials;
}

void log_in(int fd, ClientMode mode, const Credentials& credentials,
            std::chrono::milliseconds reply_timeout) {
  send_message(Message(MessageType::LOGIN, mode, credentials.field()), fd);
  std::string line;
  try {
    // The deadline is one fixed moment, so a reply that trickles in does not extend it.
    read_string(fd, line, std::chrono::steady_clock::now() + reply_timeout);
  } catch (const FrameTimeout&) {
    // A frame cut off by the deadline is no reply either.
    throw IOException("no reply from server");
  }
  Message reply;
  Wire::decode(line, reply);
  if (reply.get_type() != MessageType::OK) throw ProtocolError(reply.get_text());
}

// Returns the problem as text, "" for none, so that a caller can show it without handling an
// exception; check_description() throws the same text.
std::string description_separator_problem(const std::string& description) {
  if (description.find_first_of("|,;:") == std::string::npos) return "";
  return "description must not contain '|', ',', ';' or ':'";
}

void check_description(const std::string& description) {
  std::string problem = description_separator_problem(description);
  if (!problem.empty()) throw Exception(problem);
}

// Applies to the whole process: writing to a closed connection then fails with EPIPE instead of
// ending the program.
void ignore_sigpipe() {
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace ClientSide
