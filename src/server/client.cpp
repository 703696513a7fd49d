#include "server/client.h"

#include <sys/socket.h>

#include <utility>

#include "io/framing.h"
#include "server/server.h"
#include "wire/codec.h"

Client::Client(int socket_fd, Server* server, PeerAddress peer_address, ConnectionSlot connection_slot)
    : fd(socket_fd),
      server_state(server),
      peer(std::move(peer_address)),
      slot(std::move(connection_slot)),
      queue(std::make_shared<MessageQueue>(server->get_limits().display_buffer)) {
  queue->attach_socket(fd.get());
}

Client::~Client() {
  // The connection's place in the limits goes first: once the client is out
  // of the connection set, a stopping server may be destroyed at any moment.
  slot = ConnectionSlot();
  // Out of the client set next: from then on no other thread can reach the
  // queue, which is destroyed after the socket is closed.
  server_state->unregister_client(this);
  queue->attach_socket(-1);
  fd.reset();
}

void Client::receive(Message& message) {
  std::string line;
  read_string(fd.get(), line);
  Wire::decode(line, message);
}

void Client::receive(Message& message, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  read_string(fd.get(), line, deadline);
  Wire::decode(line, message);
}

void Client::send(const Message& message) {
  std::string line;
  Wire::encode(message, line);
  write_string(line, fd.get());
}

void Client::send_ok(const std::string& text) {
  send(Message(MessageType::OK, text));
}

void Client::send_error(const std::string& text) {
  send(Message(MessageType::ERROR, text));
}

void Client::enqueue(const Message& message) {
  auto line = std::make_shared<std::string>();
  Wire::encode(message, *line);
  if (queue->append(std::move(line)) == MessageQueue::Appended::WAKE_NEEDED) queue->wake();
}

void Client::end_soon(const std::string& reason) {
  if (get_mode() == ClientMode::DISPLAY) {
    // Not counted against the byte limit: it must not be the line that
    // drops the display. The wake-up under the Server lock is rare (a stop
    // or a reload) and only posts a semaphore.
    auto line = std::make_shared<std::string>();
    Wire::encode(Message(MessageType::ERROR, reason), *line);
    if (queue->append(std::move(line), false) == MessageQueue::Appended::WAKE_NEEDED) {
      queue->wake();
    }
  } else {
    // The socket stays open until the destructor: only its reading ends.
    ::shutdown(fd.get(), SHUT_RD);
  }
}

void Client::end_now() {
  ::shutdown(fd.get(), SHUT_RDWR);
}
