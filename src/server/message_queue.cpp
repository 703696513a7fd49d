#include "server/message_queue.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <utility>

MessageQueue::MessageQueue(std::size_t limit) : byte_limit(limit) {
  sem_init(&wakeup, 0, 0);
}

MessageQueue::~MessageQueue() {
  sem_destroy(&wakeup);
}

MessageQueue::Appended MessageQueue::append(std::shared_ptr<const std::string> line,
                                            bool counted) {
  std::lock_guard<std::mutex> guard(mutex);
  if (overflow) return Appended::QUEUED;
  if (counted) {
    const std::size_t size = frame_bytes(*line);
    if (size > byte_limit || bytes > byte_limit - size) {
      overflow = true;
      // Everything goes now: the memory must not wait for the consumer,
      // which may be stuck in a write to its stalled peer.
      std::deque<Entry>().swap(entries);
      bytes = 0;
      return Appended::WAKE_NEEDED;
    }
    bytes += size;
  }
  entries.push_back(Entry{std::move(line), counted});
  if (!consumer_waiting || wake_posted) return Appended::QUEUED;
  wake_posted = true;
  return Appended::WAKE_NEEDED;
}

void MessageQueue::wake() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (overflow && socket_fd >= 0 && !socket_shut) {
      socket_shut = true;
      ::shutdown(socket_fd, SHUT_RDWR);
    }
  }
  sem_post(&wakeup);
}

void MessageQueue::attach_socket(int fd) {
  std::lock_guard<std::mutex> guard(mutex);
  socket_fd = fd;
}

std::shared_ptr<const std::string> MessageQueue::dequeue() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (overflow) return nullptr;
    if (!entries.empty()) {
      Entry entry = std::move(entries.front());
      entries.pop_front();
      if (entry.counted) bytes -= frame_bytes(*entry.line);
      return std::move(entry.line);
    }
    consumer_waiting = true;
    wake_posted = false;
    lock.unlock();
    // A post can be left over from an earlier wait; the loop looks at the
    // queue again whatever woke it.
    const bool timed_out = sem_clockwait(&wakeup, CLOCK_MONOTONIC, &deadline) != 0 &&
                           errno != EINTR;
    lock.lock();
    consumer_waiting = false;
    if (timed_out && entries.empty() && !overflow) return nullptr;
  }
}

bool MessageQueue::overflowed() {
  std::lock_guard<std::mutex> guard(mutex);
  return overflow;
}

std::size_t MessageQueue::counted_bytes() {
  std::lock_guard<std::mutex> guard(mutex);
  return bytes;
}
