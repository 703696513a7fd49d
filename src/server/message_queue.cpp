#include "server/message_queue.h"

#include <time.h>

#include <utility>

namespace {

// Holds a mutex for the rest of the scope, also when an exception leaves it.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~MutexGuard() { pthread_mutex_unlock(&mutex_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

MessageQueue::MessageQueue() {
  pthread_mutex_init(&mutex, nullptr);
  sem_init(&available, 0, 0);
}

// Queued messages go when the deque member is destroyed, after this body.
MessageQueue::~MessageQueue() {
  pthread_mutex_destroy(&mutex);
  sem_destroy(&available);
}

void MessageQueue::enqueue(const std::shared_ptr<Message>& message) {
  MutexGuard guard(mutex);
  messages.push_back(message);
  sem_post(&available);
}

std::shared_ptr<Message> MessageQueue::dequeue() {
  std::shared_ptr<Message> result;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  // Any failure (time-out, a signal) yields an empty result; a message that
  // arrives meanwhile stays counted and is taken by the next call.
  if (sem_clockwait(&available, CLOCK_MONOTONIC, &deadline) == 0) {
    MutexGuard guard(mutex);
    result = std::move(messages.front());
    messages.pop_front();
  }
  return result;
}
