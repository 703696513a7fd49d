#include "server/message_queue.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <utility>

MessageQueue::MessageQueue(std::size_t limit) : byte_limit(limit) {
  sem_init(&wakeup, 0, 0);
}

MessageQueue::~MessageQueue() {
  close();
  sem_destroy(&wakeup);
}

bool MessageQueue::count(std::size_t size) {
  if (size > byte_limit || bytes > byte_limit - size) {
    overflow = true;
    // Everything goes now: the memory must not wait for the consumer,
    // which may be stuck in a write to its stalled peer.
    std::deque<Entry>().swap(entries);
    bytes = 0;
    return false;
  }
  bytes += size;
  return true;
}

MessageQueue::Appended MessageQueue::wake_due() {
  if (!consumer_waiting || wake_posted) return Appended::QUEUED;
  wake_posted = true;
  return Appended::WAKE_NEEDED;
}

MessageQueue::Appended MessageQueue::add(Entry entry, std::size_t size) {
  if (overflow || ended) return Appended::QUEUED;
  if (entry.counted && !count(size)) return Appended::WAKE_NEEDED;
  entries.push_back(std::move(entry));
  return wake_due();
}

MessageQueue::Appended MessageQueue::append(std::shared_ptr<const std::string> frame,
                                            bool counted) {
  std::lock_guard<std::mutex> guard(mutex);
  const std::size_t size = frame->size();
  return add(Entry{std::move(frame), nullptr, counted}, size);
}

MessageQueue::Appended MessageQueue::append_board(std::shared_ptr<const Board> board) {
  std::lock_guard<std::mutex> guard(mutex);
  // Its size is known once encoded: counted when taken.
  return add(Entry{nullptr, std::move(board), false}, 0);
}

MessageQueue::Appended MessageQueue::append_last(std::shared_ptr<const std::string> frame) {
  std::lock_guard<std::mutex> guard(mutex);
  const Appended appended = add(Entry{std::move(frame), nullptr, false}, 0);
  if (!overflow) ended = true;
  return appended;
}

void MessageQueue::wake(WakeChain next) {
  std::shared_ptr<Consumer> taker;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (overflow && socket_fd >= 0 && !socket_shut) {
      socket_shut = true;
      ::shutdown(socket_fd, SHUT_RDWR);
    }
    taker = consumer;
    // A consumer that waits passes the chain on as soon as it is up; one
    // that does not (busy writing, or gone) must not hold it up.
    if (!taker && !next.empty() && consumer_waiting && !closed) {
      chains.push_back(std::move(next));
      next = WakeChain();
    }
  }
  if (taker) {
    taker->ready();
  } else {
    sem_post(&wakeup);
  }
  next.pass_on();
}

void MessageQueue::set_consumer(std::shared_ptr<Consumer> taker) {
  std::lock_guard<std::mutex> guard(mutex);
  consumer = std::move(taker);
}

void MessageQueue::attach_socket(int fd) {
  std::lock_guard<std::mutex> guard(mutex);
  socket_fd = fd;
}

void MessageQueue::close() {
  std::vector<WakeChain> due;
  {
    std::lock_guard<std::mutex> guard(mutex);
    closed = true;
    due.swap(chains);
  }
  for (WakeChain& chain : due) chain.pass_on();
}

bool MessageQueue::take(Batch& batch) {
  return take_waiting(batch, true);
}

bool MessageQueue::take_now(Batch& batch) {
  return take_waiting(batch, false);
}

bool MessageQueue::take_waiting(Batch& batch, bool wait) {
  batch = Batch();
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  std::deque<Entry> taken;
  std::vector<WakeChain> due;
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (overflow) return false;
      if (!entries.empty()) break;
      consumer_waiting = true;
      wake_posted = false;
      if (!wait) return false;
      lock.unlock();
      // A post can be left over from an earlier wait; the loop looks at the
      // queue again whatever woke it.
      const bool timed_out =
          sem_clockwait(&wakeup, CLOCK_MONOTONIC, &deadline) != 0 && errno != EINTR;
      lock.lock();
      consumer_waiting = false;
      // Passed on before anything is written, so the rest of the batch is
      // not held up by this display's peer.
      for (WakeChain& chain : chains) due.push_back(std::move(chain));
      chains.clear();
      if (timed_out && entries.empty() && !overflow) break;
    }
    consumer_waiting = false;  // busy with what it takes: no wake-up needed
    taken.swap(entries);
    batch.last = ended;
  }
  for (WakeChain& chain : due) chain.pass_on();
  if (taken.empty()) return false;
  std::size_t board_bytes = 0;
  for (Entry& entry : taken) {
    if (entry.board) {
      // Encoded once for every display that starts from this board.
      entry.frame = entry.board->wire_frames();
      board_bytes += entry.frame->size();
    } else if (entry.counted) {
      batch.counted += entry.frame->size();
    }
    batch.frames.push_back(std::move(entry.frame));
  }
  if (board_bytes > 0) {
    std::lock_guard<std::mutex> guard(mutex);
    if (overflow) return false;
    // Bytes of the board past the limit make the next change overflow, not
    // this: a display that reads gets its whole board.
    bytes += board_bytes;
    batch.counted += board_bytes;
  }
  return true;
}

void MessageQueue::written(std::size_t written_bytes) {
  std::lock_guard<std::mutex> guard(mutex);
  bytes -= written_bytes < bytes ? written_bytes : bytes;
}

bool MessageQueue::overflowed() {
  std::lock_guard<std::mutex> guard(mutex);
  return overflow;
}

std::size_t MessageQueue::counted_bytes() {
  std::lock_guard<std::mutex> guard(mutex);
  return bytes;
}
