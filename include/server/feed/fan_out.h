#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "feed/board.h"
#include "feed/change.h"
#include "feed/subscriber.h"
#include "feed/wakeups.h"

// Hands the registry's changes to its subscribers, each only once it is
// released: once it is committed (with a store) and the writer that made it
// has its answer. Until then a change is held here, and so is the board of
// a subscriber that includes it. Releasing a sequence number releases
// every change up to it (a later request's commit covers the earlier
// ones), in order, to every subscriber whose board came before it; then
// the subscribers that asked for it are woken, as one WakeChain, after the
// lock is gone.
//
// publish, subscribe and unsubscribe are called under the registry's lock
// (which orders them); release from any thread without it. Thread-safe.
class FanOut {
 public:
  // released_up_to: the sequence number the history starts after (a
  // restored registry's last one), counted as released.
  explicit FanOut(std::uint64_t released_up_to = 0);
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Starts the history after sequence (before any publish).
  void restart_after(std::uint64_t sequence);

  // Holds change (its sequence one above the previous one's) until released.
  void publish(Change change);
  // subscriber starts from board (the registry's state now): it gets
  // on_board once the board's last change is released (at once when it is)
  // and then every change after it. Returns what on_board asked to wake,
  // for the caller to wake once it holds no lock.
  std::vector<std::shared_ptr<Wakeable>> subscribe(Subscriber* subscriber,
                                                   std::shared_ptr<const Board> board);
  void unsubscribe(Subscriber* subscriber);

  // Every change up to sequence may be shown: hands them on and wakes who
  // asked. Earlier or repeated sequence numbers do nothing more.
  void release(std::uint64_t sequence);
  // The last sequence number released.
  std::uint64_t released();

 private:
  struct Member {
    Subscriber* subscriber;
    // Its board, until handed over (its last change not yet released).
    std::shared_ptr<const Board> board;
    // Changes up to here are in its board.
    std::uint64_t after;
  };
  // Hands over the boards that released_ now covers. Caller holds mutex_.
  void hand_over_boards(std::vector<std::shared_ptr<Wakeable>>& due);

  // Third in the lock order (docs/architecture.md): taken under the
  // registry's lock or alone, and held while the subscribers append, so
  // each subscriber's own mutex comes after it.
  std::mutex mutex_;
  std::deque<Change> held_;  // published, not yet released, oldest first
  std::vector<Member> members_;
  std::size_t boards_waiting_ = 0;  // members whose board is not yet handed over
  std::uint64_t released_;
};

class ReleaseAfterReply;

// A release held back by a ReleaseAfterReply and taken from it, for
// another thread to make later: the web side makes it once the reply has
// been handed to the socket. Movable; release() at most once.
class HeldRelease {
 public:
  HeldRelease() = default;
  // Releases what was held (nothing for an empty one), then is empty.
  void release();
  bool empty() const { return fan_out_ == nullptr; }

 private:
  friend class ReleaseAfterReply;
  FanOut* fan_out_ = nullptr;
  std::uint64_t sequence_ = 0;
};

// Holds back, on the thread that creates it, the releases its registry
// calls make (Server::durably) until it goes out of scope: a TCP updater's
// connection holds one around a request and the writing of its reply, so
// subscribers hear of a change only after the reply is out, and the
// wake-ups never delay it. Scopes nest; the outermost releases. Without
// one, a registry call releases its changes before it returns. Belongs to
// the thread that made it.
class ReleaseAfterReply {
 public:
  ReleaseAfterReply();
  // Releases what was held back (if this is the outermost scope).
  ~ReleaseAfterReply();
  ReleaseAfterReply(const ReleaseAfterReply&) = delete;
  ReleaseAfterReply& operator=(const ReleaseAfterReply&) = delete;

  // fan_out.release(sequence), now or when the thread's outermost scope
  // ends.
  static void release(FanOut& fan_out, std::uint64_t sequence);

  // What this scope holds back, for the caller to release later on
  // another thread; this scope then releases nothing. Empty for an inner
  // scope (its outer one releases).
  HeldRelease take();

 private:
  bool outermost_;
  FanOut* fan_out_ = nullptr;
  std::uint64_t sequence_ = 0;
};
