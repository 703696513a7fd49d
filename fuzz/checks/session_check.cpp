#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "auth/password_hash.h"
#include "exceptions.h"
#include "frame_model.h"
#include "fuzz_checks.h"
#include "io/unique_fd.h"
#include "message.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "server/server.h"
#include "wire/codec.h"

namespace FuzzChecks {

const char* const kSessionUser = "fuzz";
const char* const kSessionPassword = "pw-Qx7-unseen";

namespace {

// Larger inputs are cut here: what the peer sends and what the server
// answers must fit the socket buffers, since one thread does both sides.
constexpr std::size_t kMaxInput = 16384;

// sha512-crypt rounds of the one account, so that a login costs little.
constexpr unsigned long kCheapRounds = 1000;

const CredentialTable& credentials() {
  static const CredentialTable table =
      CredentialTable::parse(std::string(kSessionUser) + ":" +
                                 PasswordHash::hash(kSessionPassword, "$6$", kCheapRounds) + "\n",
                             "fuzz-credentials");
  return table;
}

// The one open order every session starts with, order 1000 with items 10
// and 11, so that item and order updates can find something.
void add_open_order(Server& server) {
  auto order = std::make_shared<Order>(1, OrderStatus::NEW);
  order->add_item(std::make_shared<Item>(1, 10, ItemStatus::NEW, "green tea", 2));
  order->add_item(std::make_shared<Item>(1, 11, ItemStatus::NEW, "rice ball", 3));
  server.create_order(order);
}

bool decodes(const std::string& line, Message& msg) {
  try {
    Wire::decode(line, msg);
    return true;
  } catch (const InvalidMessage&) {
    return false;
  }
}

// The replies due, computed from the frames the peer sent: the login's by
// the account's own text, each request's by the dispatch on a twin of the
// session's registry. Returns false when the first frame is a display
// login, whose session the caller does not run to its end.
bool expected_replies(const std::vector<std::string>& frames, std::vector<std::string>& due) {
  Message login;
  if (frames.empty() || !decodes(frames[0], login) || login.get_type() != MessageType::LOGIN) {
    return true;
  }
  const bool accepted = login.get_text() == std::string(kSessionUser) + "/" + kSessionPassword;
  if (!accepted) {
    due.push_back("ERROR|invalid username/password");
    return true;
  }
  if (login.get_mode() == ClientMode::DISPLAY) return false;
  due.push_back("OK|successful login");
  Server twin(credentials());
  add_open_order(twin);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    Message request;
    if (!decodes(frames[i], request)) break;
    std::optional<Message> reply;
    try {
      reply = updater_reply(twin, request);
    } catch (const ProtocolError&) {
      break;  // the session ends without a reply
    }
    due.emplace_back();
    Wire::encode(*reply, due.back());
    if (request.get_type() == MessageType::QUIT) break;
  }
  return true;
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string check_session(const std::string& whole_input) {
  static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  const std::string input = whole_input.substr(0, kMaxInput);

  std::vector<std::string> due;
  const bool runs_to_end = expected_replies(scan_frames(input).frames, due);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "";
  UniqueFd peer(fds[0]);
  Server server(credentials());
  add_open_order(server);
  {
    Client client(fds[1], &server);
    if (::write(peer.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      return "";  // the socket buffer is smaller than this machine should give
    }
    // A display never reads after its login and writes until a write fails:
    // the peer hangs up at once, so the session ends at its first reply.
    if (runs_to_end) {
      ::shutdown(peer.get(), SHUT_WR);
    } else {
      peer.reset();
    }
    client.chat();
  }  // the Client closes its end here
  if (!runs_to_end) return "";

  const std::string bytes = read_all(peer.get());
  const FrameScan replies = scan_frames(bytes);
  std::size_t framed = 0;
  for (const std::string& reply : replies.frames) framed += frame_bytes(reply).size();
  if (framed != bytes.size()) return "the server's replies end in a partial frame";
  if (bytes.find(kSessionPassword) != std::string::npos) return "a reply holds the password";
  if (replies.frames.size() != due.size()) {
    return std::to_string(replies.frames.size()) + " replies where " + std::to_string(due.size()) +
           " were due";
  }
  for (std::size_t i = 0; i < due.size(); ++i) {
    const std::string& reply = replies.frames[i];
    Message decoded;
    if (!decodes(reply, decoded)) return "reply " + std::to_string(i) + " does not decode";
    if (reply != due[i]) {
      return "reply " + std::to_string(i) + ": \"" + reply + "\" for " + due[i];
    }
  }
  return "";
}

}  // namespace FuzzChecks
