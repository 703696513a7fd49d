#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class WakeChain;

// Anything a released change may have to wake: a display's queue, a web
// event stream, or whatever an event loop puts in their place. wake() must
// be thread-safe and harmless when nothing waits, must not block, and must
// see to it that next.pass_on() is called soon: at once, or (as a display's
// queue does) by the thread it woke, so that the waking is spread over the
// woken threads.
class Wakeable {
 public:
  virtual ~Wakeable() = default;
  virtual void wake(WakeChain next) = 0;
};

// Gathers, on the thread that makes it, the signals the wake-ups in its
// scope send to whoever serves many targets (a display writer), so that a
// batch of a thousand targets signals each such server once, after all of
// them are on its list, rather than once per target. Scopes nest; the
// outermost sends. Belongs to the thread that made it.
class WakeBatch {
 public:
  class Signal {
   public:
    virtual ~Signal() = default;
    // Must be thread-safe and cheap when there is nothing to do.
    virtual void send() = 0;
  };
  WakeBatch();
  // Sends each gathered signal once (if this is the outermost scope).
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // signal->send() now, or once when the thread's outermost batch ends; a
  // signal gathered twice is sent once. signal must outlive the batch.
  static void send_later(Signal* signal);

 private:
  bool outermost_;
  std::vector<Signal*> signals_;
};

// The rest of one batch of wake-ups, as a tree: the thread that releases a
// change wakes only the first eight targets; each woken target passes on
// to eight more. A batch of N costs the releasing thread eight wake-ups
// instead of N system calls, and the last target is woken after about
// log8(N) steps.
// A default WakeChain has nothing to pass on. Copyable, cheap; pass_on may
// be called from any thread, once per copy that holds a link.
class WakeChain {
 public:
  WakeChain() = default;

  // Wakes every target (the first eight at once, on this thread; the rest
  // through the chain). Nothing happens for an empty list.
  static void wake_all(std::vector<std::shared_ptr<Wakeable>> targets);

  // Wakes this link's eight successors; afterwards this chain is empty, so
  // a second call does nothing.
  void pass_on();

  bool empty() const { return !targets_; }

 private:
  using Targets = std::vector<std::shared_ptr<Wakeable>>;
  WakeChain(std::shared_ptr<const Targets> targets, std::size_t index)
      : targets_(std::move(targets)), index_(index) {}
  static void wake_at(const std::shared_ptr<const Targets>& targets, std::size_t index);

  std::shared_ptr<const Targets> targets_;
  std::size_t index_ = 0;
};
