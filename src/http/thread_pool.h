#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

// The HTTP server's connection threads. An event stream keeps its thread
// for as long as the browser watches, so the pool must have a thread for
// every allowed stream besides those for ordinary requests; it starts them
// only as connections need them, up to max_threads, and never more. A
// connection beyond that waits for a thread to come free. Thread-safe.
class ThreadPool : public httplib::TaskQueue {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool() override;

  void enqueue(std::function<void()> job) override;
  // Runs what is queued, then joins every thread.
  void shutdown() override;

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};
