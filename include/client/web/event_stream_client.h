#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "exceptions.h"
#include "web/sse_parser.h"
#include "web/tls_trust.h"
#include "web/web_url.h"

namespace ClientSide {

// The server turned the stream down in a way that waiting will not mend
// soon: a 4xx answer other than 408 and 429 (a wrong URL, or a login it
// wants), an answer that is no event stream, or a certificate that does not
// pass. The text says which: "server answered 404: not found".
class StreamRefused : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// One GET of a server's event stream (PREFIX/api/events, docs/api.md) over
// HTTP/1.1, plain or TLS: it reads the answer's body, plain, chunked or up
// to the end of the connection, as server-sent events. One thread; the
// caller waits for fd() (poll) and calls read() when it is readable or
// buffered() says data is waiting.
class EventStreamClient {
 public:
  // Connects, sends the request and reads the answer's head, each step
  // waiting at most timeout (which also bounds every later read of a part
  // of a TLS record). trust is needed for an https URL (nullptr for http)
  // and must outlive the client. Throws ConnectError when no connection
  // could be made, StreamRefused as above, IOException for anything else
  // ("no answer from server", "server answered 503: too many event
  // streams", "TLS handshake failed: why").
  EventStreamClient(const WebUrl& url, const TlsTrust* trust, std::chrono::milliseconds timeout);
  ~EventStreamClient();
  EventStreamClient(const EventStreamClient&) = delete;
  EventStreamClient& operator=(const EventStreamClient&) = delete;

  // The connection's socket, for poll; owned by this object.
  int fd() const;
  // True when read() has something without waiting for the socket:
  // events parsed with the head, or decrypted bytes not yet taken.
  bool buffered() const;
  // Takes what has arrived (at most one read of the socket, none when it
  // has nothing) and appends the events and comments it completes; true
  // when anything came, also a part of an event still incomplete. Throws
  // IOException "connection closed by server", "event stream ended by
  // server", "malformed answer from server: why" or the parser's "event
  // larger than N bytes"; the client is of no further use then.
  bool read(std::vector<SseItem>& out);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection;
};

}  // namespace ClientSide
