#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The threads on which requests that may block run, off the event loops:
// writes (they wait for the store's commit), logins and Basic checks
// (they wait for a turn among the password checks), reports and health
// checks (they read the database). A fixed number of threads and a
// bounded queue: a job beyond it is refused, not queued. Thread-safe.
class WorkPool {
 public:
  WorkPool(std::size_t threads, std::size_t max_queued);
  // Stops (see stop).
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues job; false (and job dropped) when max_queued jobs wait already
  // or the pool has stopped.
  bool submit(std::function<void()> job);
  // Drops the jobs that have not started, waits for the running ones and
  // joins every thread. Safe to call more than once.
  void stop();

 private:
  void work();

  const std::size_t max_queued_;
  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
