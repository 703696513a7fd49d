#pragma once

#include <chrono>
#include <string>

#include "client/client_session.h"
#include "io/unique_fd.h"
#include "message.h"

// The terminal updater's connection to its server, kept across a server
// restart or a network blip: a loss is noticed without waiting for the
// next request (lost_reason, and the line editor watches fd()), said, and
// the connection made again with the credentials of the first login, with
// a pause that grows between failed tries. A request that went out but was
// not answered is never sent again by itself: its outcome is unknown.
// Writes what it says to standard output. Single-threaded.
namespace Updater {

// The first pause between reconnect tries, doubled after each failed one
// up to the longest.
constexpr std::chrono::milliseconds kFirstReconnectPause{250};
constexpr std::chrono::milliseconds kLongestReconnectPause{5000};

class ServerLink {
 public:
  // Takes over a socket logged in with credentials.
  ServerLink(std::string host, std::string port, ClientSide::Credentials credentials,
             UniqueFd logged_in);

  // The socket (for watching it); valid while the link lives, and changes
  // at a reconnect.
  int fd() const { return socket.get(); }

  // How many times the connection has been made again.
  int reconnects() const { return reconnect_count; }

  // Why the connection is gone, when the server has closed it, it failed,
  // or the server sent a message unasked (an ERROR such as "server
  // stopping" is its last word); "" while it looks alive. Does not block
  // (but for the rest of a message that has begun to arrive).
  std::string lost_reason();

  // Says "connection lost: REASON; reconnecting...", then connects and
  // logs in until that works and says "reconnected". Throws ProtocolError
  // "login refused after reconnecting: TEXT" when the server refuses the
  // credentials (they changed; trying them again would only count as
  // failed logins).
  void reconnect(const std::string& reason);

  enum class Outcome {
    ANSWERED,    // reply holds the answer
    UNANSWERED,  // sent whole, and the connection was lost before the answer
  };
  // Sends request and receives its reply, reconnecting first when the
  // connection is gone. A request that could not be written whole never
  // reached the server and is sent again on the new connection. After
  // UNANSWERED, loss holds why, for the caller to say before it reconnects.
  Outcome request(const Message& request, Message& reply, std::string& loss);

  // Sends QUIT and expects OK, unless the connection is gone: then there is
  // nobody to say goodbye to. Throws ProtocolError when the answer is not
  // OK.
  void quit();

 private:
  // Why the socket failed, from what it holds now, or fallback.
  std::string failure_reason(const std::string& fallback);

  std::string host;
  std::string port;
  ClientSide::Credentials credentials;
  UniqueFd socket;
  int reconnect_count = 0;
};

}  // namespace Updater
