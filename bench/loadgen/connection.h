#pragma once

#include <string>

#include "io/unique_fd.h"
#include "message.h"

// Blocking client connections to a running server. Each function works on
// the one descriptor it is given; distinct descriptors may be used from
// distinct threads at once.

struct Endpoint {
  std::string host = "127.0.0.1";
  std::string port;
  std::string credentials;  // "user/password", as LOGIN carries it
};

// Connects and logs in with the given mode. Returns the socket once the
// server has answered OK; throws IOException when the connection cannot be
// made or breaks, and ProtocolError when the login is refused.
UniqueFd connect_and_login(const Endpoint& endpoint, ClientMode mode);

// Encodes and writes one message as one frame. Throws IOException.
void send_message(int fd, const Message& message);

// Reads and decodes one message. Throws IOException or InvalidMessage.
Message receive_message(int fd);
