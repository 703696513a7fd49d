#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "io/unique_fd.h"

// Many display connections served by a few reader threads with epoll, so
// that ten thousand displays need ten thousand descriptors but not ten
// thousand threads. Each display belongs to exactly one reader thread, which
// alone touches its buffer and calls the sink for it.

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
  std::size_t heard_from() const;
  // Displays whose connection ended or carried a malformed frame.
  std::size_t broken() const;
  // The first failure text seen by a reader, if any (read after stop()).
  std::string first_broken() const;

 private:
  struct Conn {
    UniqueFd fd;
    std::string buffer;
    bool heard = false;
    bool broken = false;
  };
  struct Reader {
    UniqueFd epoll;
    std::vector<std::size_t> members;
    std::thread thread;
    std::atomic<std::size_t> heard{0};
    std::atomic<std::size_t> broken{0};
    std::string first_broken;
  };

  void run_reader(Reader& reader);
  // Reads what is there on one display; false when it must be dropped.
  bool drain(std::size_t index, std::string& line, std::string& why);
  void mark_broken(Reader& reader, std::size_t index, const std::string& why);

  DisplaySink& sink_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<Conn> conns_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};
