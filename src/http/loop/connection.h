#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beast.h"

#include "address_counts.h"
#include "http_loops.h"
#include "request_parser.h"

// One HTTP or HTTPS connection as a small state machine on its loop's
// thread: no thread of its own, and only the memory its current state
// needs (no read buffer while it waits for a request, no parser while it
// writes). Stream is a plain tcp::socket or an SSL stream over one.
//
//   handshake (TLS) -> waiting -> reading -> handling -> writing -> waiting ...
//                                                     -> streaming (event streams)
//   any refusal or timeout -> writing the refusal -> draining -> closed
//
// Every state has its deadline, checked by the loop's timer (tick):
// waiting for a request the idle timeout, reading the request timeout
// from its first byte (then 408), a write the write timeout without
// progress, the TLS handshake its own. A reply that alone keeps more than
// the write buffer's bytes alive unsent is cut off.
template <class Stream>
class Connection : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(Loop& loop, ConnectionShared& shared, boost::asio::ip::tcp::socket socket,
             AddressCounts::Slot slot, std::string peer_address, unsigned short peer_port);
  ~Connection() override;

  // Joins the loop's connections and begins (with the handshake under TLS).
  void start();
  void tick(Clock::time_point now) override;
  void close_now() override;
  void pump_ready() override;

 private:
  struct LoopHold;
  enum class State { kHandshake, kWaiting, kReading, kHandling, kWriting, kStreaming, kDraining, kClosed };

  void begin_request();
  void read_more();
  void start_read(std::size_t size);
  void on_read(const boost::beast::error_code& error, std::size_t bytes);
  void parse();
  void send_continue();
  void dispatch();
  void respond(HttpReply reply);
  void send_reply(HttpReply reply);
  void refuse(int status);
  void queue_head(const HttpReply& reply, std::size_t content_length);
  void queue_chunk(std::vector<BodyPiece> pieces);
  void write_pending();
  void on_write(const boost::beast::error_code& error, std::size_t bytes);
  void written();
  void pump();
  void wake_subscribers();
  std::size_t exclusive_unsent() const;
  void cut_off(const char* why);
  void graceful_close();
  void drain();
  void close();

  Loop& loop_;
  ConnectionShared& shared_;
  Stream stream_;
  AddressCounts::Slot slot_;
  const std::string peer_address_;
  const unsigned short peer_port_;

  State state_ = State::kWaiting;
  Clock::time_point deadline_ = Clock::time_point::max();
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool continue_sent_ = false;
  std::size_t requests_ = 0;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool version10_ = false;
  std::size_t drained_ = 0;
  bool close_after_reply_ = false;

  std::deque<BodyPiece> out_;   // what is still to be written, in order
  std::size_t out_offset_ = 0;  // bytes of out_.front() already written
  bool writing_ = false;
  bool reading_ = false;
  Clock::time_point progress_;  // the last write that moved anything
  std::vector<HeldRelease> release_after_;
  std::shared_ptr<EventFeed> feed_;
};
