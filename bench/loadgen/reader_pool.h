#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/unique_fd.h"

// A few reader threads with epoll over many connections, so that ten
// thousand feeds need ten thousand descriptors but not ten thousand
// threads. Connection `index` belongs to reader `index % readers`, which
// alone calls the handler for it. The descriptors stay owned by the caller
// and must stay open until stop() has returned.
class ReaderPool {
 public:
  // Called on the owning reader thread when connection `index` is readable:
  // reads what is there without blocking and hands it on. Returns false,
  // with why, when the connection must be dropped.
  using Handler = std::function<bool(std::size_t index, std::string& why)>;

  // Throws IOException when an epoll instance cannot be made.
  ReaderPool(std::size_t reader_threads, Handler on_readable);
  ~ReaderPool();  // stops the readers
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Before start(), from one thread: makes fd non-blocking and hands it to
  // its reader (throws IOException when epoll refuses it), or counts a
  // connection that could not be opened as broken.
  void add(std::size_t index, int fd);
  void add_unopened() { ++unopened_; }

  // Starts the reader threads; stop() ends and joins them (both idempotent).
  void start();
  void stop();

  // From the handler: connection `index` has been heard from (counted once).
  void mark_heard(std::size_t index);

  // Connections heard from; connections dropped or never opened.
  std::size_t heard_from() const;
  std::size_t broken() const;
  // The first reason a reader dropped a connection, if any (read after stop()).
  std::string first_broken() const;

 private:
  struct Slot {
    int fd = -1;
    bool heard = false;
    bool broken = false;
  };
  struct Reader {
    UniqueFd epoll;
    std::thread thread;
    std::atomic<std::size_t> heard{0};
    std::atomic<std::size_t> broken{0};
    std::string first_broken;
  };

  Reader& reader_of(std::size_t index) { return *readers_[index % readers_.size()]; }
  void run_reader(Reader& reader);
  void mark_broken(Reader& reader, std::size_t index, const std::string& why);

  Handler on_readable_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<Slot> slots_;  // sized before start(), then each slot touched by its reader only
  std::size_t unopened_ = 0;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};
