#pragma once

#include <memory>
#include <vector>

// Anything a change may have to wake once the registry lock is gone: a
// display's queue, a web event stream. wake() must be thread-safe and
// harmless when nothing waits.
class Wakeable {
 public:
  virtual ~Wakeable() = default;
  virtual void wake() = 0;
};

// Wake-ups of display threads (and of other receivers of the changes),
// gathered while the registry lock is held and
// delivered after it: posting a semaphore per display costs a system call
// each, which must neither lengthen the critical section nor delay the
// reply of the updater whose change it was.
//
// A DeferredWakeups on the stack makes the calling thread gather: every
// wake_later() on that thread until flush() is collected. Scopes nest; only
// the outermost one delivers, so a connection can hold one around the
// registry call and the writing of its reply, and wake the displays after
// the reply is out. Each object belongs to the thread that created it.
class DeferredWakeups {
 public:
  DeferredWakeups();
  // Delivers what is left (see flush).
  ~DeferredWakeups();
  DeferredWakeups(const DeferredWakeups&) = delete;
  DeferredWakeups& operator=(const DeferredWakeups&) = delete;

  // Wakes the queues gathered so far if this is the outermost scope of its
  // thread; an inner scope leaves them to the outer one.
  void flush();

  // Takes what this scope has gathered so far, for the caller to wake
  // itself later, on another thread: the web side wakes them once the
  // reply of the request that made the change has been written. Nothing
  // for an inner scope (its outer one delivers).
  std::vector<std::shared_ptr<Wakeable>> take();

  // Wakes target once the thread's outermost scope flushes, or at once when
  // the thread has none. The target is kept alive until then, so it is safe
  // even if its owner has gone meanwhile.
  static void wake_later(std::shared_ptr<Wakeable> target);

 private:
  bool outermost;
  std::vector<std::shared_ptr<Wakeable>> pending;
};
