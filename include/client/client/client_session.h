#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "exceptions.h"
#include "message.h"

// The client side of a connection, shared by updater and display.
namespace ClientSide {

// No connection could be made. what() is "Could not connect to server at
// HOST:PORT"; diagnostic() is open_clientfd's line about why (a failed
// lookup, for one), or "" when it has none. The program prints it.
class ConnectError : public IOException {
 public:
  ConnectError(const std::string& text, std::string diagnostic)
      : IOException(text), diagnostic_(std::move(diagnostic)) {}
  const std::string& diagnostic() const { return diagnostic_; }
  // what(), followed by " (DIAGNOSTIC)" when there is one: one line.
  std::string with_diagnostic() const {
    return diagnostic_.empty() ? get_text() : get_text() + " (" + diagnostic_ + ")";
  }

 private:
  std::string diagnostic_;
};

// A socket connected to host:port. Throws ConnectError.
int connect_to_server(const std::string& host, const std::string& port);

// Wire::encode into an empty string, then write_string.
void send_message(const Message& msg, int fd);

// read_string into an empty string, then Wire::decode into msg.
void receive_message(int fd, Message& msg);

// Receives one reply; a reply of another type throws ProtocolError whose
// text is that reply's text.
void expect_reply(int fd, MessageType expected);

// The credential field of a LOGIN: "user/password".
struct Credentials {
  std::string user;
  std::string password;
  std::string field() const { return user + "/" + password; }
};

// Prompts "username: " and "password: " (the password without echo on a
// terminal). Throws Exception "user name must not contain '|'" or
// "password must not contain '|'": the LOGIN line could not carry them.
Credentials prompt_credentials();

// How long log_in waits for the server's answer.
constexpr std::chrono::seconds kLoginReplyTimeout{10};

// Sends LOGIN in the given mode and expects OK; a refusal throws
// ProtocolError with the server's text ("invalid username/password"). When
// no whole reply comes within reply_timeout (a server that accepted the
// connection but is stuck or flooded), throws IOException "no reply from
// server".
void log_in(int fd, ClientMode mode, const Credentials& credentials,
            std::chrono::milliseconds reply_timeout = kLoginReplyTimeout);

// "description must not contain '|', ',', ';' or ':'" when the text holds a
// separator of the message or order text (sent as typed, it would change the
// structure of the request), else "".
std::string description_separator_problem(const std::string& description);

// Throws Exception with description_separator_problem's text, if any.
void check_description(const std::string& description);

// Sets SIGPIPE to ignored for the whole process, so that a write to a closed
// connection fails as IOException instead of ending the program.
void ignore_sigpipe();

}  // namespace ClientSide
