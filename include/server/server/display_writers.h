#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/unique_fd.h"
#include "server/message_queue.h"

// The threads that write the displays' feeds: a few (about one per core),
// each owning many displays' sockets, writing with non-blocking gathered
// writes and waiting in epoll for the ones whose peer is slow. A change
// costs a writer one wake-up for all its displays, and no display a thread
// of its own to wake: a busy board costs a few wake-ups per change in all,
// however many displays there are.
//
// Each display keeps its MessageQueue (bounded as ever) and its connection
// thread, which only reads, to notice its peer going; the writer ends a
// display by shutting its socket down (after the last frame, on a failed
// write, an overflow, or 10 s without progress), which ends that read.
//
// Thread-safe. The writer threads start with start() or the first display
// and end with the object, which must outlive every display handed to it.
class DisplayWriters {
 public:
  // threads: how many writers (0: one per core, at most 16).
  explicit DisplayWriters(std::size_t threads = 0);
  ~DisplayWriters();
  DisplayWriters(const DisplayWriters&) = delete;
  DisplayWriters& operator=(const DisplayWriters&) = delete;

  class Writer;
  // One display as its writer sees it; its owner (the Client) holds it from
  // add to remove.
  class Display : public MessageQueue::Consumer, public std::enable_shared_from_this<Display> {
   public:
    Display(Writer& writer, int fd, std::shared_ptr<MessageQueue> queue);
    // MessageQueue::Consumer: the queue has something new.
    void ready() override;

   private:
    friend class DisplayWriters;
    Writer& writer_;
    const int fd_;
    const std::shared_ptr<MessageQueue> queue_;
    // Guards everything below: held by the writer while it writes, and by
    // remove, so the socket is never written once its owner has it back.
    // In the lock order (docs/architecture.md) before the display's queue
    // mutex, which is taken under it; never taken with the registry's, the
    // fan-out's or a writer's mutex held.
    std::mutex mutex_;
    bool detached_ = false;  // removed: never touched again
    bool ended_ = false;     // shut down by the writer
    bool watching_ = false;  // in epoll for EPOLLOUT
    bool queued_ = false;    // on the writer's ready list (writer's mutex)
    MessageQueue::Batch pending_;   // taken, not yet all written
    std::size_t next_ = 0;          // first frame of pending_ not yet all out
    std::size_t offset_ = 0;        // bytes of it already out
    std::size_t counted_left_ = 0;  // of pending_'s counted bytes, still to go
    std::chrono::steady_clock::time_point last_write_;
    std::chrono::steady_clock::time_point stalled_since_{};
  };

  // Starts the writer threads now rather than with the first display (a
  // server does so before it accepts, so its thread count stays put).
  // Idempotent.
  void start();

  // Hands a logged-in display's socket (fd, owned by the caller, blocking
  // or not) and queue over to a writer; it writes what the queue holds and
  // heartbeats from now on. The caller keeps its socket open until remove.
  std::shared_ptr<Display> add(int fd, std::shared_ptr<MessageQueue> queue);
  // From now on the writer leaves the display alone; once this returns the
  // socket may be closed. Idempotent.
  void remove(const std::shared_ptr<Display>& display);

 private:
  std::size_t count_;
  std::mutex start_mutex_;  // a leaf of the lock order: starting the writers once
  std::vector<std::unique_ptr<Writer>> writers_;
  std::atomic<std::size_t> next_writer_{0};
};
