/*
 * Keeps one logged-in socket usable across losses: request and quit first ask lost_reason whether
 * the connection is gone, and reconnect puts a fresh socket in its place. The methods share that
 * socket, so a descriptor taken from fd() before a reconnect is stale after it. After UNANSWERED,
 * request leaves reconnecting to its caller.
 */
#include "server_link.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "exceptions.h"
#include "io/framing.h"
#include "wire/codec.h"
#include "wire/enum_text.h"

namespace Updater {
namespace {

// How long the rest of a message that has begun to arrive may take.
constexpr std::chrono::seconds kRestOfMessage{2};

// The zero timeout makes this a check without waiting. poll also counts a hangup or an error as
// ready, so true may mean a dead connection rather than data; a failed poll gives false.
bool readable_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace

ServerLink::ServerLink(std::string host_, std::string port_, ClientSide::Credentials credentials_,
                       UniqueFd logged_in)
    : host(std::move(host_)),
      port(std::move(port_)),
      credentials(std::move(credentials_)),
      socket(std::move(logged_in)) {}

std::string ServerLink::failure_reason(const std::string& fallback) {
  char byte = 0;
  // MSG_PEEK leaves the byte in place for the later read of a whole message, and MSG_DONTWAIT
  // keeps a quiet connection from blocking here. Waiting data and a quiet socket both end in
  // fallback.
  const ssize_t n = ::recv(socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return "the server closed the connection";
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::strerror(errno);
  return fallback;
}

std::string ServerLink::lost_reason() {
  if (!socket.valid()) return "not connected";
  if (!readable_now(socket.get())) return "";
  // With "" as fallback, an empty reason here means that the socket holds bytes, so a message is
  // read next.
  std::string reason = failure_reason("");
  if (!reason.empty()) return reason;
  // An updater is sent nothing it did not ask for, but for the server's
  // last word before it goes.
  try {
    std::string line;
    read_string(socket.get(), line, std::chrono::steady_clock::now() + kRestOfMessage);
    Message message;
    Wire::decode(line, message);
    if (message.get_type() == MessageType::ERROR) return message.get_text();
    return "unexpected " + to_string(message.get_type()) + " from the server";
  } catch (const Exception& e) {
    // A close in the middle of a message is told as such; otherwise the text of the read or decode
    // error stands.
    return failure_reason(e.what());
  }
}

void ServerLink::reconnect(const std::string& reason) {
  // The old socket goes first, so if the login is refused below, the link is left without one and
  // lost_reason says "not connected".
  socket.reset();
  std::cout << "connection lost: " << reason << "; reconnecting..." << std::endl;
  auto pause = kFirstReconnectPause;
  std::string last_failure;
  // Once per reason, so that a long wait does not fill the screen.
  auto say_failure = [&last_failure](const std::string& failure) {
    if (failure == last_failure) return;
    std::cout << "not yet: " << failure << "; trying again (Ctrl-C leaves)" << std::endl;
    last_failure = failure;
  };
  for (;;) {
    try {
      // fresh owns the new descriptor until the login has worked; a failed login closes it before
      // the next try.
      UniqueFd fresh(ClientSide::connect_to_server(host, port));
      ClientSide::log_in(fresh.get(), ClientMode::UPDATER, credentials);
      socket = std::move(fresh);
      break;
    } catch (const ProtocolError& e) {
      throw ProtocolError("login refused after reconnecting: " + e.get_text());
    } catch (const ClientSide::ConnectError& e) {
      say_failure(e.with_diagnostic());
    } catch (const Exception& e) {
      say_failure(e.get_text());
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 250, 500, 1000, 2000, 4000 and then 5000 ms.
    pause = std::min(pause * 2, kLongestReconnectPause);
  }
  ++reconnect_count;
  std::cout << "reconnected" << std::endl;
}

ServerLink::Outcome ServerLink::request(const Message& request, Message& reply,
                                        std::string& loss) {
  for (;;) {
    // Checked before writing, because a write can succeed locally after the peer has closed, and
    // an unasked message left unread would be taken for the reply.
    std::string reason = lost_reason();
    if (!reason.empty()) {
      reconnect(reason);
      continue;
    }
    try {
      ClientSide::send_message(request, socket.get());
    } catch (const IOException& e) {
      // Not written whole: the server never had the request.
      reconnect(failure_reason(e.get_text()));
      continue;
    }
    break;
  }
  try {
    // From here on the request is out, so a failure is handed to the caller instead of going round
    // the loop again.
    ClientSide::receive_message(socket.get(), reply);
  } catch (const IOException& e) {
    loss = failure_reason(e.get_text());
    return Outcome::UNANSWERED;
  }
  return Outcome::ANSWERED;
}

void ServerLink::quit() {
  if (!lost_reason().empty()) return;
  try {
    ClientSide::send_message(Message(MessageType::QUIT, "bye"), socket.get());
    Message reply;
    ClientSide::receive_message(socket.get(), reply);
    if (reply.get_type() != MessageType::OK) throw ProtocolError(reply.get_text());
  } catch (const IOException&) {
    // Gone while saying goodbye: nothing is left undone.
  }
}

}  // namespace Updater
