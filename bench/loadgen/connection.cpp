/*
 * Opens logged-in client sockets and moves whole messages over them. Sending turns a message into
 * a line and writes it as one frame, receiving does the reverse, and a login is one such exchange.
 */
#include "connection.h"

#include "exceptions.h"
#include "io/framing.h"
#include "io/socket.h"
#include "wire/codec.h"

UniqueFd connect_and_login(const Endpoint& endpoint, ClientMode mode) {
  std::string why;
  UniqueFd fd(open_clientfd(endpoint.host.c_str(), endpoint.port.c_str(), &why));
  if (!fd.valid()) {
    throw IOException("could not connect to " + endpoint.host + ":" + endpoint.port +
                      (why.empty() ? "" : " (" + why + ")"));
  }
  send_message(fd.get(), Message(MessageType::LOGIN, mode, endpoint.credentials));
  Message reply = receive_message(fd.get());
  // Any reply type but OK counts as a refusal; the throw also releases fd.
  if (reply.get_type() != MessageType::OK)
    throw ProtocolError("login refused: " + reply.get_text());
  return fd;
}

void send_message(int fd, const Message& message) {
  std::string line;
  Wire::encode(message, line);
  write_string(line, fd);
}

Message receive_message(int fd) {
  std::string line;
  read_string(fd, line);
  Message message;
  Wire::decode(line, message);
  return message;
}
