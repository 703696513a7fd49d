// The display's client of the web side's event stream: its URLs, the
// server-sent event parser, and the HTTP answers it takes and refuses from
// a scripted stand-in server on loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/client_session.h"
#include "exceptions.h"
#include "files.h"
#include "network.h"
#include "waiting.h"
#include "web/event_stream_client.h"
#include "web/sse_parser.h"
#include "web/tls_trust.h"
#include "web/web_url.h"

using ClientSide::SseItem;
using ClientSide::SseParser;

namespace {

// Flattens either outcome into one string, so that a single table can hold good and bad URLs. The
// quotes around the prefix make an empty one visible, and text() at the end shows the URL put
// together again from its parts.
std::string parse_url(const std::string& text) {
  std::string problem;
  auto url = ClientSide::parse_web_url(text, problem);
  if (!url) return "refused: " + problem;
  return std::string(url->tls ? "tls " : "plain ") + url->host + " " + url->port + " '" +
         url->prefix + "' " + url->text();
}

TEST(WebUrl, AddressesGiveTheirPartsAndBadOnesSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080", "plain 127.0.0.1 8080 '' http://127.0.0.1:8080"},
      {"http://kitchen", "plain kitchen 80 '' http://kitchen:80"},
      {"HTTPS://kitchen.example/", "tls kitchen.example 443 '' https://kitchen.example:443"},
      {"https://k:8443/orders//", "tls k 8443 '/orders' https://k:8443/orders"},
      {"http://[::1]:8080/a/b", "plain ::1 8080 '/a/b' http://[::1]:8080/a/b"},
      {"http://[::1]", "plain ::1 80 '' http://[::1]:80"},
      {"ftp://k", "refused: must start with http:// or https://"},
      {"k:8080", "refused: must start with http:// or https://"},
      {"http://alice:secret@k:8080", "refused: must not hold a user or password"},
      {"http://k:8080/api?x=1", "refused: must not hold a query or fragment ('?' or '#')"},
      {"http://k#top", "refused: must not hold a query or fragment ('?' or '#')"},
      {"http://", "refused: has no host"},
      {"http://:8080", "refused: has no host"},
      {"http://k:", "refused: needs a port from 1 to 65535"},
      {"http://k:0", "refused: needs a port from 1 to 65535"},
      {"http://k:65536", "refused: needs a port from 1 to 65535"},
      {"http://k:80x", "refused: needs a port from 1 to 65535"},
      {"http://k k", "refused: has a host name with other characters than letters, digits, '-', '.' and '_'"},
      {"http://[::1", "refused: must end its IPv6 address with ']'"},
      {"http://[::1]x", "refused: has text after its IPv6 address"},
      {"http://[zz]", "refused: has no IPv6 address in its brackets: zz"},
      // A blank or a line end in the path would let the URL write its own
      // request line or headers.
      {"http://k/a b", "refused: has a character in its path that needs escaping (%XX)"},
      {"http://k/a\r\nX-Evil: 1", "refused: has a character in its path that needs escaping (%XX)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_url(text), expected) << text;
}

// The events and comments of a stream fed in the given pieces, as
// "NAME=DATA" and ":COMMENT".
std::vector<std::string> parsed(const std::vector<std::string>& pieces,
                                std::size_t limit = ClientSide::kMaxSseEventBytes) {
  // One parser takes all the pieces, since a line, or even a CR LF pair, may be split between two
  // feeds. The items vector is not cleared in between, so the expected lists hold what every feed
  // added, in order.
  SseParser parser(limit);
  std::vector<SseItem> items;
  for (const auto& piece : pieces) parser.feed(piece, items);
  std::vector<std::string> out;
  for (const auto& item : items) {
    out.push_back(item.kind == SseItem::Kind::COMMENT
                      ? ":" + item.data
                      : item.name + "=" + item.data);
  }
  return out;
}

TEST(SseParser, StreamsGiveTheirEventsAndComments) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;
  };
  // Just one blank after the colon belongs to the syntax, so "data:  c" keeps one of its two. A
  // bare "data" line still counts as data and gives an event with empty text, "message=", while an
  // event with no data line at all is dropped along with its name. "message" is the name of an
  // event that gives none.
  const std::vector<Case> cases = {
      {"AsTheServerWritesThem",
       {"retry: 2000\n: 2026-12-24T09:00:05.000Z\n\nid: 1\nevent: snapshot\ndata: {\"orders\":[]}\n\n"},
       {":2026-12-24T09:00:05.000Z", "snapshot={\"orders\":[]}"}},
      {"DataLinesJoinWithNewlines", {"data: a\ndata:b\ndata:  c\n\n"}, {"message=a\nb\n c"}},
      {"EveryLineEnd", {"event: x\rdata: 1\r\n\r\nevent: y\ndata: 2\n\n"}, {"x=1", "y=2"}},
      {"PiecesCutAnywhere",
       {"ev", "ent: item\nda", "ta: {\"a\"", ":1}\r", "\n", "\r", "\n: hb", "\n"},
       {"item={\"a\":1}", ":hb"}},
      // A CR that ends a piece, then an LF: one line end, not an empty line.
      {"CarriageReturnBeforeAPieceEnd", {"data: 1\r", "\ndata: 2\r\n\r\n"}, {"message=1\n2"}},
      {"EventWithoutDataIsDropped", {"event: x\n\nid: 5\n\ndata: y\n\n"}, {"message=y"}},
      {"FieldWithoutColonAndUnknownFields", {"data\nfoo: bar\nretry: 1\n\n"}, {"message="}},
      {"ByteOrderMarkAtTheStart", {"\xEF\xBB\xBF", "data: x\n\n"}, {"message=x"}},
      {"NameDoesNotCarryOver", {"event: a\ndata: 1\n\ndata: 2\n\n"}, {"a=1", "message=2"}},
      {"UnfinishedEventWaits", {"data: 1\n"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.pieces), c.expected) << c.name;
}

// The limit of 16 is held against the raw lines, field names included, not against the data alone:
// "data: 1234" and "data: 123" are 10 + 9 = 19 bytes and fail, though their joined data is only 8.
TEST(SseParser, AnEventOverTheLimitEndsTheStream) {
  // Lines of one event count together; a comment's line alone.
  EXPECT_EQ(parsed({"data: 12345\n\n"}, 16), (std::vector<std::string>{"message=12345"}));
  // Two bytes of ": " and 14 of text make exactly 16, so a line right at the limit still passes
  // and its line end is not counted.
  EXPECT_EQ(parsed({": 0123456789abcd\n"}, 16), (std::vector<std::string>{":0123456789abcd"}));
  // Both events together are over 16 bytes, but the count starts anew after each finished event.
  // Otherwise a long-lived stream would fail sooner or later.
  EXPECT_EQ(parsed({"data: 1234\n\n", "data: 1234\n\n"}, 16),
            (std::vector<std::string>{"message=1234", "message=1234"}));
  // None of these inputs ends its last line, so the error must come while the event is still being
  // gathered. A parser that checked only finished events would let its buffer grow without bound.
  // The third input is over the limit only as the sum of its pieces.
  for (const std::vector<std::string>& pieces :
       std::vector<std::vector<std::string>>{{"data: 1234\ndata: 123"}, {"data: 0123456789abcdef0"},
                                             {"data: 0123", "456789", "abcdef0"}}) {
    try {
      parsed(pieces, 16);
      ADD_FAILURE() << "accepted " << testing::PrintToString(pieces);
    } catch (const IOException& e) {
      EXPECT_STREQ(e.what(), "event larger than 16 bytes");
    }
  }
}

// A stand-in web server: accepts one connection, keeps its request and
// writes the pieces of its answer with a pause between them (so that they
// arrive as separate reads), then closes unless told to hold.
class ScriptedWebServer {
 public:
  // The thread gets its own copies of pieces and hold, because the constructor's parameters are
  // gone while it still runs.
  ScriptedWebServer(std::vector<std::string> pieces, bool hold = false)
      : thread([this, pieces, hold] { serve(pieces, hold); }) {}
  ~ScriptedWebServer() {
    // Ends the wait of a server told to hold. It must come before the join, which would otherwise
    // never return.
    done = true;
    thread.join();
  }

  int port() const { return listener.port(); }
  // The request as it came, once the answer has begun.
  std::string request_text() const { return request; }

 private:
  // Runs on the server's own thread: one connection, one request, one answer. Returning closes the
  // connection, which is how a client sees the end of a stream that was not held.
  void serve(const std::vector<std::string>& pieces, bool hold) {
    UniqueFd peer = listener.accept();
    if (!peer.valid()) return;
    char buffer[4096];
    // Searches everything received so far, not just the last read, as the empty line that ends the
    // request head may itself be split between reads. A GET has no body to wait for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    for (const auto& piece : pieces) {
      // A client that refuses the answer closes early. Without MSG_NOSIGNAL, sending to it could
      // raise SIGPIPE and end the whole test program.
      if (::send(peer.get(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (hold && !done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  TestSupport::LoopbackListener listener;
  // Has no lock: serve() stops writing to it before it sends the first piece, so a test reads it
  // only after its client has received something.
  std::string request;
  // Atomic because the destructor sets it while the server's thread polls it.
  std::atomic<bool> done{false};
  // Must stay the last member. Members are built in the order they are declared, and the thread
  // uses the listener, the request and the flag from its first moment.
  std::thread thread;
};

// Dereferences the result without a look at problem, so port and prefix must form a URL that
// parse_web_url accepts.
ClientSide::WebUrl local_url(int port, const std::string& prefix = "") {
  std::string problem;
  return *ClientSide::parse_web_url("http://127.0.0.1:" + std::to_string(port) + prefix, problem);
}

// What a client of that server reads, "NAME=DATA" and ":COMMENT" each, up
// to the error that ends it as "error: TEXT" (or "no end" after 5 s).
std::vector<std::string> stream_of(ClientSide::EventStreamClient& client) {
  std::vector<std::string> out;
  const auto deadline = TestSupport::deadline_after(TestSupport::Seconds(5));
  try {
    while (std::chrono::steady_clock::now() < deadline) {
      // poll() sees only what is still in the socket. Bytes the client has already taken in, such
      // as events that came along with the answer's head, must be read without waiting, or the
      // loop would sit here with work at hand.
      if (!client.buffered()) {
        pollfd entry{client.fd(), POLLIN, 0};
        poll(&entry, 1, TestSupport::millis_until(deadline));
      }
      // A read may bring no item, when only part of an event has come, or several. The list starts
      // empty each round so that nothing is noted twice.
      std::vector<SseItem> items;
      client.read(items);
      for (const auto& item : items) {
        out.push_back(item.kind == SseItem::Kind::COMMENT ? ":" + item.data
                                                          : item.name + "=" + item.data);
      }
    }
    // Reached only when the deadline passes, since the end of a stream arrives as an IOException.
    out.push_back("no end");
  } catch (const IOException& e) {
    out.push_back(std::string("error: ") + e.what());
  }
  return out;
}

// Announces chunked coding, so the pieces sent after it have to be chunks themselves, built by
// chunked() or written by hand.
const char* const kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// text in chunked transfer coding, a chunk of at most size bytes each,
// then the last chunk.
std::string chunked(const std::string& text, std::size_t size) {
  std::string out;
  char length[16];
  // size must not be 0, or the loop would never advance. With size 7, "data: 1\n\n" becomes a
  // chunk of 7 bytes, one of the 2 left over, and the closing chunk of length 0.
  for (std::size_t at = 0; at < text.size(); at += size) {
    const std::string chunk = text.substr(at, size);
    // Chunk lengths are written in hexadecimal, so 10 bytes are announced as "a".
    std::snprintf(length, sizeof length, "%zx\r\n", chunk.size());
    out += length + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// bytes cut into pieces of size bytes.
std::vector<std::string> cut(const std::string& bytes, std::size_t size) {
  std::vector<std::string> pieces;
  // The last piece holds what remains: 12 bytes cut by 5 give pieces of 5, 5 and 2. As in
  // chunked(), size must not be 0.
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

TEST(EventStreamClient, ReadsAChunkedStreamCutAnywhereAndSendsAPlainRequest) {
  // Chunks of 7 bytes and reads of 5 cut lines, chunk headers and line
  // ends alike.
  std::vector<std::string> pieces =
      cut(chunked("retry: 2000\n: 09:00\n\nevent: snapshot\ndata: {}\n\nevent: item\r\n"
                  "data: 1\r\n\r\n",
                  7),
          5);
  // The head goes in after the cutting and so arrives whole; only the chunked body is split up.
  pieces.insert(pieces.begin(), kStreamHead);
  ScriptedWebServer server(pieces);
  ClientSide::EventStreamClient client(local_url(server.port(), "/site"), nullptr,
                                       std::chrono::seconds(5));
  // The retry line yields no item. The closing chunk of length 0 is what makes this an orderly
  // end, reported as such and not as a lost connection.
  EXPECT_EQ(stream_of(client), (std::vector<std::string>{":09:00", "snapshot={}", "item=1",
                                                         "error: event stream ended by server"}));
  const std::string request = server.request_text();
  // The client puts its own path, /api/events, after the URL's prefix, so a site served below
  // /site is still reached.
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /site/api/events HTTP/1.1");
  // The line ends on both sides make this match a whole header line, port included.
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos)
      << request;
  EXPECT_NE(request.find("\r\nAccept: text/event-stream\r\n"), std::string::npos) << request;
}

TEST(EventStreamClient, ABodyWithoutLengthEndsWithTheConnection) {
  // With neither a length nor chunked coding, the close is the only possible end of the body, so
  // it counts as a normal one. The first event shares a piece with the head and must not be lost
  // with it, and the charset parameter must not spoil the content type.
  ScriptedWebServer server(
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n\r\ndata: 1\n\n",
       "data: 2\n\n"});
  ClientSide::EventStreamClient client(local_url(server.port()), nullptr, std::chrono::seconds(5));
  EXPECT_EQ(stream_of(client), (std::vector<std::string>{"message=1", "message=2",
                                                         "error: event stream ended by server"}));
}

TEST(EventStreamClient, AChunkedStreamCutOffMidwayIsAClosedConnection) {
  // The second chunk announces 9 bytes and only 4 come. Here the close breaks a promise, so the
  // error differs from that of an orderly end, and the half event is not delivered.
  ScriptedWebServer server({kStreamHead, "9\r\ndata: 1\n\n\r\n", "9\r\ndata"});
  ClientSide::EventStreamClient client(local_url(server.port()), nullptr, std::chrono::seconds(5));
  EXPECT_EQ(stream_of(client),
            (std::vector<std::string>{"message=1", "error: connection closed by server"}));
}

TEST(EventStreamClient, AnswersThatAreNoStreamAreRefusedOrFailWithTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool refused;  // StreamRefused, not a plain IOException
    std::string error;
  };
  // Refused are the answers 404 and 401 and a 200 that is no event stream; 503, 429, 502, a
  // malformed answer and an early close are plain failures. The reason comes from the JSON "error"
  // text if there is one, else from the body's first line, with control bytes written out as \x1b
  // so that they cannot act on a terminal.
  const std::vector<Case> cases = {
      {"Busy",
       {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 34"
        "\r\n\r\n",
        "{\"error\":\"too many event streams\"}"},
       false,
       "server answered 503: too many event streams"},
      {"NotFound",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 21\r\n\r\n{\"error\":\"not found\"}"},
       true,
       "server answered 404: not found"},
      {"LoginWanted", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, true,
       "server answered 401"},
      {"TooManyRequests", {"HTTP/1.1 429 Too Many\r\nContent-Length: 0\r\n\r\n"}, false,
       "server answered 429"},
      {"AnotherServersPage",
       {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 30\r\n\r\n<html>bad\x1b[31m gateway\r\n</html>"},
       false,
       "server answered 502: <html>bad\\x1b[31m gateway"},
      {"NotAStream",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"},
       true,
       "not an event stream: the answer is text/html"},
      {"NoType", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true,
       "not an event stream: the answer has no Content-Type"},
      {"NotHttp", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, false, "malformed answer from server: "},
      {"ClosedAtOnce", {}, false, "connection closed by server before its answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWebServer server(c.pieces);
    try {
      ClientSide::EventStreamClient client(local_url(server.port()), nullptr,
                                           std::chrono::seconds(5));
      // The constructor itself reads the answer's head, so a bad answer must throw before there is
      // any client to read from.
      ADD_FAILURE() << "accepted";
    } catch (const ClientSide::StreamRefused& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.what(), c.error);
    } catch (const IOException& e) {
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
      // An expected text that ends in a blank is only the start of the message, as for the
      // malformed answer, whose remainder is left open. The others must match to the end.
      if (c.error.back() != ' ') {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

TEST(EventStreamClient, AServerThatNeverAnswersIsGivenUpAfterTheTimeout) {
  // Sends a status line and no end of the head, then holds the connection open. Without the hold
  // the client would see a close instead of running into its timeout.
  ScriptedWebServer server({"HTTP/1.1 200 OK\r\n"}, true);
  const auto started = std::chrono::steady_clock::now();
  try {
    ClientSide::EventStreamClient client(local_url(server.port()), nullptr,
                                         std::chrono::milliseconds(400));
    ADD_FAILURE() << "accepted";
  } catch (const IOException& e) {
    EXPECT_STREQ(e.what(), "no answer from server");
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound sits a little under the 400 ms timeout to allow for coarse timers; the upper
  // one is wide so that a loaded machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(350));
  EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST(EventStreamClient, NoServerIsAConnectError) {
  const int port = TestSupport::free_port();
  // The failure to connect has a type of its own, so callers can tell it from a server that was
  // reached but answered badly.
  EXPECT_THROW(ClientSide::EventStreamClient(local_url(port), nullptr, std::chrono::seconds(2)),
               ClientSide::ConnectError);
}

TEST(TlsTrust, ACertificateFileThatDoesNotLoadSaysWhy) {
  TestSupport::TempDir dir;
  const std::string missing = dir.file("none.pem");
  const std::string junk = TestSupport::write_file(dir, "junk.pem", "not a certificate\n");
  // The first file was never written, the second exists but holds no certificate. The reasons are
  // the wording of the system and of the TLS library, so a change there shows up here.
  for (const auto& [file, why] : std::vector<std::pair<std::string, std::string>>{
           {missing, "No such file or directory"}, {junk, "no certificate or crl found"}}) {
    try {
      ClientSide::TlsTrust trust(file, "ORDERBOARD_HTTPS_CA");
      ADD_FAILURE() << file << " loaded";
    } catch (const Exception& e) {
      // The message opens with the setting's name, which the constructor gets only for this
      // purpose as far as the test can see, so that a user knows which setting to correct.
      EXPECT_EQ(e.what(), "ORDERBOARD_HTTPS_CA: cannot load " + file + ": " + why);
    }
  }
  EXPECT_NO_THROW(ClientSide::TlsTrust("", "ORDERBOARD_HTTPS_CA"));
}

}  // namespace
