#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <deque>
#include <memory>

#include "message.h"

// The feed of one display: any thread may enqueue, and one consumer (the
// client's own thread) dequeues, waiting at most a second. Unbounded, so a
// producer never waits for a slow consumer. The queue holds one reference
// to each queued message; messages still queued when it is destroyed are
// released with it. Not copyable; it must outlive every thread that uses
// it.
class MessageQueue {
 public:
  MessageQueue();
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends message at the back. Thread-safe; never blocks beyond a short
  // critical section.
  void enqueue(const std::shared_ptr<Message>& message);

  // The oldest message, removed from the queue, or an empty pointer if none
  // arrived within one second (or the wait failed otherwise). The second is
  // measured on the monotonic clock, so steps of the wall clock neither
  // stretch nor cut it short. For the one consumer only.
  std::shared_ptr<Message> dequeue();

 private:
  std::deque<std::shared_ptr<Message>> messages;  // oldest at the front
  pthread_mutex_t mutex;                          // guards messages
  sem_t available;                                // one count per queued message not yet claimed
};
