/*
 * Turns SIGTERM, SIGINT and SIGHUP into plain calls of a handler on a thread of its own, which
 * collects them with sigwait. block_service_signals has to run before other threads start: they
 * inherit the mask, and a thread without it could receive the signal in sigwait's place.
 */
#include "server/signal_thread.h"

#include <signal.h>

#include <system_error>
#include <utility>

namespace {

sigset_t service_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_service_signals() {
  const sigset_t set = service_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalThread::SignalThread(std::function<void(int)> handler_) : handler(std::move(handler_)) {
  const int error = pthread_create(&thread, nullptr, &SignalThread::main_loop, this);
  if (error != 0) throw std::system_error(error, std::generic_category(), "signal thread");
}

SignalThread::~SignalThread() {
  // Set before the signal is sent, or the loop could hand this SIGTERM to the handler.
  closing = true;
  // Aimed at the thread itself, so sigwait returns there and sees closing.
  pthread_kill(thread, SIGTERM);
  pthread_join(thread, nullptr);
}

void* SignalThread::main_loop(void* self_pointer) {
  auto* self = static_cast<SignalThread*>(self_pointer);
  const sigset_t set = service_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    if (self->closing) return nullptr;
    // Runs on this thread, so a slow handler holds up later signals and the destructor's join.
    self->handler(signal_number);
  }
}
