#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feed/board.h"
#include "feed/wakeups.h"

// The feed of one display: whole frames (four length digits, the line, the
// newline), each shared with every other display that gets it and never
// modified, and the board the display starts from. Producers append (the
// fan-out, in the registry's order); one consumer, the display's own
// thread, takes everything waiting at once, waiting at most a second.
//
// Appending never blocks on the consumer and never wakes it by itself: it
// says when a wake-up is due (the consumer waits and none is on its way),
// and the producer calls wake() once it no longer holds its own lock. So a
// consumer still writing needs no wake-up, and a burst costs one.
//
// The bytes waiting (appended or taken, and not yet written) are bounded:
// the board counts from when the consumer takes it, each counted frame from
// its append. An append that would pass the limit drops everything at once
// instead, and the queue is overflowed for good, so a display that stops
// reading costs no more than the limit.
//
// Shared (std::shared_ptr) between its client and whoever still has a
// wake-up to deliver; thread-safe as described per member.
class MessageQueue : public Wakeable {
 public:
  // Whoever takes from the queue without waiting in it (a display writer):
  // told when a wake-up is due, instead of the semaphore being posted.
  class Consumer {
   public:
    virtual ~Consumer() = default;
    // Something came while the consumer had taken everything. Called with
    // no lock of the queue's held; must not block.
    virtual void ready() = 0;
  };

  // byte_limit bounds the bytes waiting (see above).
  explicit MessageQueue(std::size_t byte_limit = std::numeric_limits<std::size_t>::max());
  ~MessageQueue() override;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  enum class Appended {
    QUEUED,       // nothing more to do
    WAKE_NEEDED,  // call wake() (after releasing any lock of the caller's)
  };
  // Appends frame at the back; a counted frame adds its bytes toward the
  // limit. Past the limit the queue overflows instead (and wants a wake-up,
  // so that the consumer sees it); an overflowed queue ignores appends.
  // Thread-safe.
  Appended append(std::shared_ptr<const std::string> frame, bool counted = true);
  // Appends the board the display starts from; its frames count once the
  // consumer takes it (and encodes it, once for every display). Thread-safe.
  Appended append_board(std::shared_ptr<const Board> board);
  // Appends the display's last frame (not counted): the consumer ends once
  // it has written it; later appends are ignored. Thread-safe.
  Appended append_last(std::shared_ptr<const std::string> frame);

  // Wakes the consumer if it waits, and passes next on (see WakeChain): by
  // the consumer once it is up, or at once when it is not waiting. Once the
  // queue has overflowed, also shuts the attached socket down, so that a
  // consumer stuck writing to a peer that does not read gives up at once.
  // Thread-safe; harmless to call once too often.
  void wake(WakeChain next) override;
  void wake() { wake(WakeChain()); }

  // The socket to shut down on overflow (see wake); -1 detaches it. The
  // owner of the socket detaches it before closing it, so a late wake-up
  // can never reach a descriptor number that has been reused. Thread-safe.
  void attach_socket(int fd);
  // For the owner when its consumer has gone: wake-ups still to be passed
  // on go on now, and later ones at once. Thread-safe.
  void close();
  // From now on wake-ups go to consumer (nullptr: back to the semaphore).
  // Thread-safe.
  void set_consumer(std::shared_ptr<Consumer> consumer);

  // What the consumer took in one go, oldest first.
  struct Batch {
    std::vector<std::shared_ptr<const std::string>> frames;
    // The frames end with the last one (append_last): end after writing.
    bool last = false;
    // Of the frames' bytes, those that count toward the limit.
    std::size_t counted = 0;
  };
  // Waits at most one second (monotonic clock) for anything, then moves
  // everything waiting into batch (cleared first; a board becomes its
  // frames). False when nothing came in time or the queue has overflowed.
  // For the one consumer only.
  bool take(Batch& batch);
  // As take, without waiting: false when nothing is there (and then the
  // next append asks for a wake-up) or the queue has overflowed.
  bool take_now(Batch& batch);
  // The consumer wrote bytes of the counted part of what it took: they no
  // longer count toward the limit. For the one consumer only.
  void written(std::size_t bytes);

  // True once the byte limit was passed. Thread-safe.
  bool overflowed();
  // The bytes counting toward the limit now. Thread-safe.
  std::size_t counted_bytes();

 private:
  struct Entry {
    std::shared_ptr<const std::string> frame;  // or
    std::shared_ptr<const Board> board;
    bool counted;
  };
  // Adds entry, or overflows. Caller holds mutex.
  Appended add(Entry entry, std::size_t size);
  // Counts size more bytes, or overflows; false when it overflowed. Caller
  // holds mutex.
  bool count(std::size_t size);
  // The wake-up an append leads to. Caller holds mutex.
  Appended wake_due();
  // take and take_now.
  bool take_waiting(Batch& batch, bool wait);

  const std::size_t byte_limit;
  // Fourth in the lock order (docs/architecture.md), under the fan-out's
  // (or the registry's, for end_soon) or alone: held for one append, one
  // take or one wake-up's bookkeeping, never while waiting or writing.
  std::mutex mutex;  // guards everything below
  std::deque<Entry> entries;  // oldest at the front
  std::size_t bytes = 0;      // counted: waiting, or taken and not yet written
  bool consumer_waiting = false;
  bool wake_posted = false;  // since the consumer began its wait
  bool overflow = false;
  bool ended = false;   // the last frame is in
  bool closed = false;  // no consumer any more
  int socket_fd = -1;
  bool socket_shut = false;
  std::vector<WakeChain> chains;  // to pass on once the consumer is up
  std::shared_ptr<Consumer> consumer;
  sem_t wakeup;  // posted at most once per wait of the consumer
};
