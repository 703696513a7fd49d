#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "io/unique_fd.h"
#include "reader_pool.h"

// Many display connections served by a few reader threads (a ReaderPool).
// Each display belongs to exactly one reader thread, which alone touches its
// buffer and calls the sink for it.

class DisplaySink {
 public:
  virtual ~DisplaySink() = default;
  // Called on the reader thread that owns display `index` for every frame
  // that display receives after its login, in order, with the time at which
  // the bytes were read. `line` is valid only during the call.
  virtual void on_frame(std::size_t index, const std::string& line, std::int64_t received_ns) = 0;
};

class DisplayPool {
 public:
  // The sink must outlive the pool.
  DisplayPool(std::size_t reader_threads, DisplaySink& sink);
  ~DisplayPool();  // stops the readers and closes every connection
  DisplayPool(const DisplayPool&) = delete;
  DisplayPool& operator=(const DisplayPool&) = delete;

  // Connects and logs in `count` displays with `login_threads` threads at
  // once. Returns the number that logged in; the text of the first failure
  // goes to `failure`. Call once, before start().
  std::size_t open(const Endpoint& endpoint, std::size_t count, std::size_t login_threads,
                   std::string& failure);

  // Starts the reader threads; stop() ends and joins them (both idempotent).
  void start();
  void stop();

  std::size_t size() const { return conns_.size(); }
  // Displays that have received at least one frame since their login.
  std::size_t heard_from() const { return readers_.heard_from(); }
  // Displays whose connection ended or carried a malformed frame.
  std::size_t broken() const { return readers_.broken(); }
  // The first failure text seen by a reader, if any (read after stop()).
  std::string first_broken() const { return readers_.first_broken(); }

 private:
  struct Conn {
    UniqueFd fd;
    std::string buffer;
  };

  // Reads what is there on one display; false when it must be dropped.
  bool drain(std::size_t index, std::string& why);

  DisplaySink& sink_;
  std::vector<Conn> conns_;
  ReaderPool readers_;  // after conns_: its threads stop before the connections close
};
