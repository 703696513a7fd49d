/*
 * Carries a connection from its first read to its close by chained asynchronous calls.
 * begin_request and read_more fill buffer_, parse feeds the parser, and dispatch hands the
 * finished request to the handler, whose answer comes back through respond on the loop's thread.
 * Replies are queued in out_; write_pending and on_write empty it, and written then picks the next
 * step from state_. At most one read and one write are outstanding, tracked by reading_ and
 * writing_. Completion handlers hold a shared_ptr to the connection, so each must check state_,
 * which may have changed while it waited.
 */
#include "connection.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "beast.h"

#include "http/responses.h"
#include "server/diagnostic.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

namespace {

// A quiet event stream gets a heartbeat after this long without a write.
constexpr std::chrono::milliseconds kHeartbeat{1000};
// A reply that keeps more than the write buffer alive alone is cut off
// once its write has waited this long (a reading browser makes progress
// sooner).
constexpr std::chrono::milliseconds kStallGrace{1000};
// After a refusal: how long and how much the connection reads and drops,
// so the peer gets the answer rather than a reset.
constexpr std::chrono::milliseconds kDrainTime{1000};
constexpr std::size_t kDrainBytes = 256 * 1024;
// Bytes asked of the socket per read, and room beyond the header limit.
constexpr std::size_t kReadSize = 4096;
// Pieces handed to one write.
constexpr std::size_t kPiecesPerWrite = 64;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
const char kCrlf[] = "\r\n";

// Declared without a body, so a Connection over a stream type other than the two below does not
// compile. lowest gives the TCP socket in both cases, which lets shutdown and close share one code
// path.
template <class Stream>
struct StreamTraits;

template <>
struct StreamTraits<tcp::socket> {
  static constexpr bool kTls = false;
  static tcp::socket make(tcp::socket socket, ConnectionShared&) { return socket; }
  static tcp::socket& lowest(tcp::socket& stream) { return stream; }
};

template <>
struct StreamTraits<TlsStream> {
  static constexpr bool kTls = true;
  static TlsStream make(tcp::socket socket, ConnectionShared& shared) {
    return TlsStream(std::move(socket), *shared.tls);
  }
  static tcp::socket& lowest(TlsStream& stream) { return stream.next_layer(); }
};

// The status line and header fields, by Beast's serializer.
std::string head_text(http::response<http::empty_body>& head) {
  http::serializer<false, http::empty_body> writer(head);
  // Splitting makes the serializer finish the header as a step of its own, which is where the loop
  // below stops.
  writer.split(true);
  std::string text;
  beast::error_code error;
  while (!writer.is_header_done() && !error) {
    writer.next(error, [&](beast::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      // next offers the same bytes again until they are consumed.
      writer.consume(beast::buffer_bytes(buffers));
    });
  }
  return text;
}

}  // namespace

// A reference to a connection from another thread, given back on the
// connection's loop.
template <class Stream>
struct Connection<Stream>::LoopHold {
  LoopHold(std::shared_ptr<Connection> c, net::io_context& context) : connection(std::move(c)), io(context) {}
  ~LoopHold() {
    // ~Connection edits loop_.connections, which has no lock, so the last reference must not be
    // dropped on a handler's thread. Posting moves it to the loop.
    net::post(io, [last = std::move(connection)]() mutable { last.reset(); });
  }
  std::shared_ptr<Connection> connection;
  net::io_context& io;
};

// The buffer's maximum is the header limit plus one read: a limit of 8192 gives 12288 bytes.
// read_more relies on this maximum to notice input that the parser cannot take.
template <class Stream>
Connection<Stream>::Connection(Loop& loop, ConnectionShared& shared, tcp::socket socket,
                               AddressCounts::Slot slot, std::string peer_address, unsigned short peer_port)
    : loop_(loop),
      shared_(shared),
      stream_(StreamTraits<Stream>::make(std::move(socket), shared)),
      slot_(std::move(slot)),
      peer_address_(std::move(peer_address)),
      peer_port_(peer_port),
      buffer_(shared.settings.limits.header_bytes + kReadSize) {}

template <class Stream>
Connection<Stream>::~Connection() {
  // The loop's set holds plain pointers, so the entry has to go before the object does.
  loop_.connections.erase(this);
  wake_subscribers();
}

template <class Stream>
void Connection<Stream>::start() {
  loop_.connections.insert(this);
  if constexpr (StreamTraits<Stream>::kTls) {
    state_ = State::kHandshake;
    deadline_ = Clock::now() + shared_.settings.handshake_timeout;
    stream_.async_handshake(net::ssl::stream_base::server,
                            [self = this->shared_from_this()](const beast::error_code& error) {
                              // The deadline or a stop may have closed the connection during the
                              // handshake; the late completion must then not start a request.
                              if (self->state_ != State::kHandshake) return;
                              if (error) return self->close();
                              self->begin_request();
                            });
  } else {
    begin_request();
  }
}

template <class Stream>
void Connection<Stream>::begin_request() {
  parser_.emplace(shared_.settings.limits);
  continue_sent_ = false;
  close_after_reply_ = false;
  head_only_ = false;
  if (buffer_.size() > 0) {
    // The next request was sent with the last one (pipelined).
    state_ = State::kReading;
    deadline_ = Clock::now() + shared_.settings.request_timeout;
    parse();
    return;
  }
  state_ = State::kWaiting;
  deadline_ = Clock::now() + shared_.settings.idle_timeout;
  buffer_.shrink_to_fit();  // an idle connection holds no buffer
  read_more();
}

template <class Stream>
void Connection<Stream>::read_more() {
  // A client that sent Expect: 100-continue may hold its body back until told to go on.
  // continue_sent_ keeps this to once per request; when the interim answer is written, written()
  // comes back here to read.
  if (parser_->is_header_done() && !parser_->is_done() && parser_->expects_continue() && !continue_sent_) {
    return send_continue();
  }
  const std::size_t room = buffer_.max_size() - buffer_.size();
  // The buffer is full and the parser still cannot use it: 413 if the header was complete, 431 if
  // it was not.
  if (room == 0) return refuse(parser_->is_header_done() ? 413 : 431);
  start_read(std::min(room, kReadSize));
}

template <class Stream>
void Connection<Stream>::start_read(std::size_t size) {
  // A second prepare would invalidate the memory the outstanding read is filling. The read already
  // under way serves instead, as on_read goes by the state at the time it completes.
  if (reading_) return;
  reading_ = true;
  stream_.async_read_some(buffer_.prepare(size),
                          [self = this->shared_from_this()](const beast::error_code& error, std::size_t bytes) {
                            self->on_read(error, bytes);
                          });
}

template <class Stream>
void Connection<Stream>::on_read(const beast::error_code& error, std::size_t bytes) {
  reading_ = false;
  if (state_ == State::kStreaming) {
    // Nothing is expected from an event stream's browser: the read only
    // tells at once when it has gone.
    if (error) return close();
    buffer_.consume(buffer_.size());
    return start_read(64);
  }
  if (state_ == State::kDraining) {
    // The bytes are counted but not committed, so draining reuses the same space and the buffer
    // does not grow. The read that takes the count past 262144 closes the connection.
    drained_ += bytes;
    if (error || drained_ > kDrainBytes) return close();
    return drain();
  }
  // A read can outlast its state, for example when tick answers 408 while it is pending. What it
  // brings in is dropped.
  if (state_ != State::kWaiting && state_ != State::kReading) return;
  if (error) return close();
  buffer_.commit(bytes);
  if (state_ == State::kWaiting) {
    state_ = State::kReading;
    deadline_ = Clock::now() + shared_.settings.request_timeout;
  }
  parse();
}

template <class Stream>
void Connection<Stream>::parse() {
  for (;;) {
    if (buffer_.size() == 0) return read_more();
    beast::error_code error;
    const std::size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    // need_more is no failure: the unconsumed bytes stay in the buffer and the next read adds to
    // them. The request line is measured here because an overlong one would otherwise look merely
    // incomplete.
    if (error == http::error::need_more) {
      const auto data = buffer_.data();
      if (parser_->request_line_too_long(static_cast<const char*>(data.data()), data.size())) return refuse(414);
      return read_more();
    }
    if (error) return refuse(parser_->refusal(error));
    // Bytes after the finished request stay in buffer_, where begin_request finds them as the next
    // one.
    if (parser_->is_done()) return dispatch();
    // Without an error or progress another put would see the same bytes, so more input is needed
    // to keep this loop from spinning.
    if (used == 0) return read_more();
  }
}

template <class Stream>
void Connection<Stream>::send_continue() {
  continue_sent_ = true;
  // The size leaves out the literal's closing NUL. state_ stays kReading, which is how written()
  // knows to go on to the body.
  out_.push_back(BodyPiece::of_static(kContinue, sizeof kContinue - 1));
  write_pending();
}

template <class Stream>
void Connection<Stream>::dispatch() {
  state_ = State::kHandling;
  deadline_ = Clock::time_point::max();
  ++requests_;
  // requests_ already counts this request: with a limit of 100 the 99th may keep the connection
  // and the 100th may not. This and the version must be read before the parser is reset.
  keep_alive_ = parser_->keep_alive() && requests_ < shared_.settings.requests_per_connection;
  version10_ = parser_->version() == 10;
  HttpRequest request = std::move(parser_->request());
  parser_.reset();
  request.peer_address = peer_address_;
  request.peer_port = peer_port_;
  head_only_ = request.method == "HEAD";
  // The responder keeps the connection while the request is handled
  // elsewhere; a responder dropped unused (a stopping service) lets it go.
  // Either way the last reference goes on the loop, where the connection
  // lives.
  auto hold = std::make_shared<LoopHold>(this->shared_from_this(), loop_.io);
  Responder respond = [hold](HttpReply reply) {
    // dispatch runs the reply at once when already on the loop's thread and queues it otherwise,
    // so respond needs no lock.
    net::dispatch(hold->io, [hold, reply = std::move(reply)]() mutable { hold->connection->respond(std::move(reply)); });
  };
  shared_.handler(std::move(request), std::move(respond));
}

template <class Stream>
void Connection<Stream>::respond(HttpReply reply) {
  if (!reply.release_after.empty()) release_after_.push_back(std::move(reply.release_after));
  // The connection was closed in the meantime or has been answered already. The reply is dropped,
  // but those waiting on its release must still be woken.
  if (state_ != State::kHandling) return wake_subscribers();
  send_reply(std::move(reply));
}

template <class Stream>
void Connection<Stream>::send_reply(HttpReply reply) {
  if (reply.stream && !head_only_) {
    feed_ = std::move(reply.stream);
    // queue_head chooses between chunked and Content-Length by state_, so the state is set first.
    state_ = State::kStreaming;
    queue_head(reply, 0);
    Loop* loop = &loop_;
    std::weak_ptr<ConnectionBase> weak = this->shared_from_this();
    // The feed belongs to this connection, so its callback holds a weak reference; a shared one
    // would form a cycle. It only schedules, and pump_ready then runs on the loop.
    feed_->start([weak, loop] { loop->schedule(weak); });
    buffer_.consume(buffer_.size());
    start_read(64);
  } else {
    if (reply.stream) close_after_reply_ = true;
    state_ = State::kWriting;
    queue_head(reply, reply.body_size());
    if (!head_only_) {
      for (auto& piece : reply.body) out_.push_back(std::move(piece));
    }
  }
  write_pending();
}

template <class Stream>
void Connection<Stream>::refuse(int status) {
  // The parser is gone after this, so callers return at once. The connection must close as well,
  // since the unread rest of the request could be taken for a new one.
  parser_.reset();
  close_after_reply_ = true;
  HttpReply reply;
  send_error(reply, status, status_text(status));
  send_reply(std::move(reply));
}

template <class Stream>
void Connection<Stream>::queue_head(const HttpReply& reply, std::size_t content_length) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(reply.status));
  for (const auto& [name, value] : shared_.settings.always) head.insert(name, value);
  // insert keeps earlier fields of the same name, so repeated ones such as Set-Cookie all go out,
  // whereas set below replaces.
  for (const auto& [name, value] : reply.headers) head.insert(name, value);
  if (!reply.content_type.empty()) head.set(http::field::content_type, reply.content_type);
  if (state_ == State::kStreaming) {
    head.chunked(true);
  } else {
    head.content_length(content_length);
    if (close_after_reply_ || !keep_alive_) {
      // Stored back because written() looks only at this flag to decide between closing and the
      // next request.
      close_after_reply_ = true;
      head.set(http::field::connection, "close");
    } else if (version10_) {
      head.set(http::field::connection, "keep-alive");
    }
  }
  out_.push_back(BodyPiece::of_owned(head_text(head)));
}

template <class Stream>
void Connection<Stream>::queue_chunk(std::vector<BodyPiece> pieces) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size;
  // A chunk of size 0 would mark the end of the body. Otherwise the size goes first in
  // hexadecimal: 300 bytes are announced as 12c.
  if (size == 0) return;
  char prefix[24];
  const int length = std::snprintf(prefix, sizeof prefix, "%zx\r\n", size);
  out_.push_back(BodyPiece::of_owned(std::string(prefix, static_cast<std::size_t>(length))));
  for (auto& piece : pieces) out_.push_back(std::move(piece));
  out_.push_back(BodyPiece::of_static(kCrlf, 2));
}

template <class Stream>
void Connection<Stream>::write_pending() {
  // A running write refers to the memory of the pieces in out_. Newly queued ones wait for
  // on_write, which calls here again.
  if (writing_ || state_ == State::kClosed) return;
  if (out_.empty()) return written();
  std::vector<net::const_buffer> buffers;
  buffers.reserve(std::min(out_.size(), kPiecesPerWrite));
  std::size_t offset = out_offset_;
  for (const auto& piece : out_) {
    if (buffers.size() == kPiecesPerWrite) break;
    buffers.emplace_back(piece.data + offset, piece.size - offset);
    offset = 0;
  }
  writing_ = true;
  progress_ = Clock::now();
  stream_.async_write_some(buffers, [self = this->shared_from_this()](const beast::error_code& error,
                                                                        std::size_t bytes) {
    self->on_write(error, bytes);
  });
}

template <class Stream>
void Connection<Stream>::on_write(const beast::error_code& error, std::size_t bytes) {
  writing_ = false;
  if (state_ == State::kClosed || error) {
    out_.clear();
    return close();
  }
  progress_ = Clock::now();
  // A write may end inside a piece. With pieces of 100 and 50 bytes and 120 written, the first is
  // removed and out_offset_ becomes 20 in the second.
  while (bytes > 0 && !out_.empty()) {
    const std::size_t left = out_.front().size - out_offset_;
    if (bytes < left) {
      out_offset_ += bytes;
      break;
    }
    bytes -= left;
    out_offset_ = 0;
    out_.pop_front();
  }
  // Removes empty pieces that have come to the front, which would otherwise lead to a write of no
  // bytes.
  while (!out_.empty() && out_.front().size == out_offset_) {
    out_offset_ = 0;
    out_.pop_front();
  }
  write_pending();
}

template <class Stream>
void Connection<Stream>::written() {
  // The reply is with the socket: now the subscribers of its change.
  wake_subscribers();
  switch (state_) {
    case State::kWriting:
      if (close_after_reply_) return graceful_close();
      return begin_request();
    case State::kStreaming:
      return pump();
    case State::kReading:
      // The 100 Continue is out: read the body.
      return read_more();
    default:
      return;
  }
}

template <class Stream>
void Connection<Stream>::pump() {
  // The feed is polled only when all earlier output is written, so events for a slow reader wait
  // in the feed and not in out_. After kPieces the finished write leads back here until the feed
  // has nothing.
  if (state_ != State::kStreaming || writing_ || !out_.empty()) return;
  std::vector<BodyPiece> pieces;
  switch (feed_->poll(pieces)) {
    case EventFeed::Next::kPieces:
      queue_chunk(std::move(pieces));
      return write_pending();
    case EventFeed::Next::kNothing:
      return;
    case EventFeed::Next::kEnd:
      return graceful_close();
  }
}

template <class Stream>
void Connection<Stream>::wake_subscribers() {
  std::vector<HeldRelease> due;
  // Swapped out first, so each is released once even if a release leads back here.
  due.swap(release_after_);
  for (auto& held : due) held.release();
}

template <class Stream>
std::size_t Connection<Stream>::exclusive_unsent() const {
  std::size_t bytes = 0;
  std::size_t offset = out_offset_;
  for (const auto& piece : out_) {
    // Shared pieces are left out, as dropping this connection would not free them. With 100 bytes
    // of an exclusive 500 written, then a shared 1000 and an exclusive 200, the result is 600.
    if (piece.exclusive()) bytes += piece.size - offset;
    offset = 0;
  }
  return bytes;
}

template <class Stream>
void Connection<Stream>::tick(Clock::time_point now) {
  // Runs on the loop's sweep, every 200 ms, so a deadline takes effect up to about that much late.
  // Only kReading gets an answer, since only there has a request begun without being handled.
  switch (state_) {
    case State::kHandshake:
    case State::kWaiting:
    case State::kDraining:
      if (now >= deadline_) close();
      return;
    case State::kReading:
      if (now >= deadline_) refuse(408);
      return;
    case State::kHandling:
    case State::kClosed:
      return;
    case State::kWriting:
    case State::kStreaming:
      break;
  }
  if (writing_) {
    const auto waited = now - progress_;
    if (waited >= shared_.settings.write_timeout) {
      if (feed_) feed_->write_timed_out();
      return close();
    }
    if (waited >= kStallGrace && exclusive_unsent() > shared_.settings.write_buffer) {
      write_diagnostic("HTTP reply to " + peer_address_ + ":" + std::to_string(peer_port_) +
                       " cut off: more than " + std::to_string(shared_.settings.write_buffer) +
                       " bytes unread");
      return close();
    }
    return;
  }
  // progress_ moves with every write, so events put the heartbeat off and a heartbeat puts off the
  // next one.
  if (state_ == State::kStreaming && out_.empty() && now - progress_ >= kHeartbeat) {
    std::vector<BodyPiece> beat;
    beat.push_back(BodyPiece::of_owned(feed_->heartbeat()));
    queue_chunk(std::move(beat));
    write_pending();
  }
}

template <class Stream>
void Connection<Stream>::graceful_close() {
  state_ = State::kDraining;
  deadline_ = Clock::now() + kDrainTime;
  feed_.reset();
  beast::error_code ignored;
  // Only the sending side is shut, so the peer sees the end of the reply while drain goes on
  // reading. The state is set beforehand so that a read still pending from streaming counts as
  // draining.
  StreamTraits<Stream>::lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
  drained_ = 0;
  drain();
}

template <class Stream>
void Connection<Stream>::drain() {
  buffer_.consume(buffer_.size());
  start_read(kReadSize);
}

template <class Stream>
void Connection<Stream>::pump_ready() {
  pump();
}

template <class Stream>
void Connection<Stream>::close_now() {
  close();
}

template <class Stream>
void Connection<Stream>::close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  deadline_ = Clock::time_point::max();
  feed_.reset();
  parser_.reset();
  // A write still under way reads from these pieces; on_write clears them when it completes.
  if (!writing_) out_.clear();
  wake_subscribers();
  beast::error_code ignored;
  // Closing makes outstanding operations complete with an error. Their handlers hold the last
  // references, so the object outlives this call.
  StreamTraits<Stream>::lowest(stream_).close(ignored);
}

// The member templates are defined in this source file, so both stream types that HttpLoops
// creates must be instantiated here.
template class Connection<tcp::socket>;
template class Connection<TlsStream>;
