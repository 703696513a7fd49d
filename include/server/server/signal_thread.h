#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

// SIGTERM, SIGINT and SIGHUP taken as ordinary events instead of
// asynchronous interruptions: block_service_signals blocks them in the
// calling thread, and so in every thread started from it afterwards (call
// it first in main, before any thread exists); a SignalThread then takes
// them one at a time with sigwait and hands each to its handler, a plain
// function call on that thread that may lock, allocate and write.
void block_service_signals();

class SignalThread {
 public:
  // Starts the thread. handler(signal number) runs on it, one call at a
  // time; it must not destroy the SignalThread. Signals that came since
  // block_service_signals are handled first. Throws std::system_error if
  // the thread cannot be started.
  explicit SignalThread(std::function<void(int)> handler);
  // Ends the thread (without a handler call for that) and joins it.
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  static void* main_loop(void* self);

  std::function<void(int)> handler;
  std::atomic<bool> closing{false};
  pthread_t thread{};
};
