#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/unique_fd.h"
#include "message.h"
#include "reader_pool.h"

// Many browsers' event streams (GET /api/events on the server's HTTP side)
// read by a few threads with epoll, as DisplayPool reads TCP displays, so
// that the two feeds are measured the same way. Each event of a change is
// turned back into the display message it stands for.

class EventSink {
 public:
  virtual ~EventSink() = default;
  // On the reader thread that owns stream `index`, for every event in
  // order (the snapshot first) with its id (0 when it had none) and the
  // time at which its bytes were read. By default a change event goes on
  // to on_message as the display message it stands for.
  virtual void on_event(std::size_t index, const std::string& name, std::uint64_t id,
                        const std::string& data, std::int64_t received_ns);
  // The same thread, for every change event of a kind a display message
  // stands for (order, item, order_status); by default nothing.
  virtual void on_message(std::size_t index, const Message& message, std::int64_t received_ns);
};

// One event of the stream as the display message it stands for: "order",
// "item" or "order_status" with its JSON data. Returns false for other
// events (the snapshot) and for data that does not parse.
bool message_of_event(const std::string& name, const std::string& data, Message& message);

class EventStreamPool {
 public:
  // The sink must outlive the pool.
  EventStreamPool(std::size_t reader_threads, EventSink& sink);
  ~EventStreamPool();  // stops the readers and closes every connection
  EventStreamPool(const EventStreamPool&) = delete;
  EventStreamPool& operator=(const EventStreamPool&) = delete;

  // Connects `count` streams to host:port and sends their requests.
  // Returns the number connected; the first failure goes to `failure`.
  // Call once, before start().
  std::size_t open(const std::string& host, const std::string& port, std::size_t count,
                   std::string& failure);

  void start();
  void stop();

  std::size_t size() const { return conns_.size(); }
  // Streams that have received their snapshot: the server has registered
  // them, so they see every change from then on.
  std::size_t heard_from() const { return readers_.heard_from(); }
  std::size_t broken() const { return readers_.broken(); }
  std::string first_broken() const { return readers_.first_broken(); }

 private:
  enum class Part { kHead, kChunkSize, kChunkData, kEnded };
  struct Conn {
    UniqueFd fd;
    std::string in;    // bytes read, not yet parsed
    std::string body;  // chunk data not yet split into lines
    Part part = Part::kHead;
    std::size_t chunk_left = 0;
    std::string event;                // the current event's name
    std::string data;                 // and its data
    std::uint64_t id = 0;             // and its id
  };

  // Reads what is there on one stream; false (with why) when it must be dropped.
  bool on_readable(std::size_t index, std::string& why);
  bool drain(std::size_t index, std::int64_t& received, std::string& why);
  // Parses what conn.in holds; false (with why) on a malformed stream.
  bool parse(std::size_t index, std::int64_t received, std::string& why);
  void take_line(std::size_t index, const std::string& line, std::int64_t received);

  EventSink& sink_;
  std::vector<Conn> conns_;
  ReaderPool readers_;  // after conns_: its threads stop before the connections close
};
