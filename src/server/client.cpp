#include "server/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <utility>

#include "io/framing.h"
#include "server/diagnostic.h"
#include "server/server.h"
#include "wire/codec.h"

namespace {

// Frames to a display go out back to back, so they must not wait for
// delayed acknowledgements; and a peer that stops reading must not hold its
// thread and queue forever: a write that cannot finish in 10 s fails. The
// results are ignored: the connection works without either.
void configure_connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval send_timeout{};
  send_timeout.tv_sec = 10;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

// Sanitizers make stack frames much larger than the code itself needs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::size_t connection_stack_size() {
  return kSanitized ? 4 * kConnectionStackSize : kConnectionStackSize;
}

}  // namespace

void start_client(Server& server, int fd, const PeerAddress& peer, ConnectionSlot slot) {
  configure_connection(fd);
  auto client = std::make_unique<Client>(fd, &server, peer, std::move(slot));
  server.add_connection(client.get());
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, connection_stack_size());
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, client_thread, client.get());
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    write_diagnostic("Could not create pthread for client");
    return;  // the Client goes with its socket: the peer sees it closed
  }
  client.release();  // the thread owns it now
}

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
  server_state->display_writers().remove(writing);
  queue->attach_socket(-1);
  queue->close();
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
  std::string line;
  Wire::encode(message, line);
  if (queue->append(std::make_shared<const std::string>(frame_text(line))) ==
      MessageQueue::Appended::WAKE_NEEDED) {
    queue->wake();
  }
}

std::shared_ptr<Wakeable> Client::on_board(const std::shared_ptr<const Board>& board) {
  if (queue->append_board(board) == MessageQueue::Appended::QUEUED) return nullptr;
  return queue;
}

std::shared_ptr<Wakeable> Client::on_change(const Change& change) {
  if (queue->append(change.frame) == MessageQueue::Appended::QUEUED) return nullptr;
  return queue;
}

void Client::end_soon(const std::string& reason) {
  if (get_mode() == ClientMode::DISPLAY) {
    // Not counted against the byte limit: it must not be the line that
    // drops the display. The wake-up under the Server lock is rare (a stop
    // or a reload) and only posts a semaphore.
    std::string line;
    Wire::encode(Message(MessageType::ERROR, reason), line);
    if (queue->append_last(std::make_shared<const std::string>(frame_text(line))) ==
        MessageQueue::Appended::WAKE_NEEDED) {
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
