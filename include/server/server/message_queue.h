#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "server/wakeups.h"

// The feed of one display: encoded message lines, each shared with every
// other display that gets it and never modified. Producers append (in the
// server, under its lock, which gives every display the same order); one
// consumer, the client's own thread, takes them out, waiting at most a
// second.
//
// Appending never blocks on the consumer and never wakes it by itself: it
// says when a wake-up is due, and the producer calls wake() once it no
// longer holds its own lock. The live lines waiting are bounded by a byte
// limit; a queue that would pass it drops everything it holds at once and
// is overflowed for good, so a display that stops reading costs no more
// than the limit.
//
// Shared (std::shared_ptr) between its client and whoever still has a
// wake-up to deliver; thread-safe as described per member.
class MessageQueue : public Wakeable {
 public:
  // byte_limit bounds the frame bytes of counted lines waiting.
  explicit MessageQueue(std::size_t byte_limit = std::numeric_limits<std::size_t>::max());
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // The bytes one line takes as a frame on the wire.
  static std::size_t frame_bytes(const std::string& line) { return line.size() + 5; }

  enum class Appended {
    QUEUED,       // nothing more to do
    WAKE_NEEDED,  // call wake() (after releasing any lock of the caller's)
  };
  // Appends line at the back; a counted line adds its frame bytes to the
  // limit's count (a display's registration snapshot is not counted). Past
  // the limit the queue overflows instead (and wants a wake-up, so that the
  // consumer sees it); an overflowed queue ignores appends. Thread-safe.
  Appended append(std::shared_ptr<const std::string> line, bool counted = true);
  // Wakes the consumer if it waits; once the queue has overflowed, also
  // shuts the attached socket down, so that a consumer stuck writing to a
  // peer that does not read gives up at once. Thread-safe; harmless to call
  // once too often.
  void wake() override;

  // The socket to shut down on overflow (see wake); -1 detaches it. The
  // owner of the socket detaches it before closing it, so a late wake-up
  // can never reach a descriptor number that has been reused. Thread-safe.
  void attach_socket(int fd);

  // The oldest line, removed from the queue; an empty pointer when none
  // arrived within one second (monotonic clock) or the queue has
  // overflowed. For the one consumer only.
  std::shared_ptr<const std::string> dequeue();

  // True once the byte limit was passed. Thread-safe.
  bool overflowed();
  // The frame bytes of the counted lines waiting now. Thread-safe.
  std::size_t counted_bytes();

 private:
  struct Entry {
    std::shared_ptr<const std::string> line;
    bool counted;
  };

  const std::size_t byte_limit;
  std::mutex mutex;  // guards everything below
  std::deque<Entry> entries;  // oldest at the front
  std::size_t bytes = 0;      // of the counted entries
  bool consumer_waiting = false;
  bool wake_posted = false;  // since the consumer began its wait
  bool overflow = false;
  int socket_fd = -1;
  bool socket_shut = false;
  sem_t wakeup;  // posted at most once per wait of the consumer
};
