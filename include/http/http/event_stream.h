#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "feed/board.h"
#include "feed/change.h"
#include "feed/subscriber.h"
#include "feed/wakeups.h"

// One server-sent event: "id: ID\nevent: NAME\n" and one "data: " line per
// line of data, then a blank line. Pure; thread-safe.
std::string sse_event(const std::string& name, std::uint64_t id, const std::string& data);

// A comment line and its blank line (": text\n\n"); EventSource ignores it,
// proxies see traffic. Lines of text after the first become comments too.
std::string sse_comment(const std::string& text);

// The snapshot as the stream's first event: "snapshot", the /api/orders
// object, its id the last change the snapshot includes.
std::string snapshot_event_text(const Snapshot& snapshot);
// One change as its event ("order", "item" or "order_status"), id = its
// sequence; "" for a message that is no change.
std::string change_event_text(const Change& change);

// Each change's event text, encoded once for all streams. The registry hands
// one change to every listener in a row, under its lock, so remembering the
// last one is enough: the first stream encodes, the others share the text.
// Thread-safe.
class ChangeTextCache {
 public:
  // change_event_text(change), shared.
  std::shared_ptr<const std::string> text_for(const Change& change);

 private:
  // Fifth in the lock order (docs/architecture.md): taken under a stream's
  // mutex, under the fan-out's lock, for one lookup or encoding.
  std::mutex mutex_;
  std::shared_ptr<const Message> last_message_;  // kept, so its address cannot be reused
  std::uint64_t last_sequence_ = 0;
  std::shared_ptr<const std::string> last_text_;
};

// The feed of one event stream, a Subscriber of the registry. The feed
// calls on_board and on_change under its lock: they only keep a reference
// to the shared data; the stream's writer is woken once that lock is gone
// (as
// the displays are, and after the reply of the request that made the
// change), and encodes the snapshot itself (take). A writer on an event
// loop takes without waiting (take_batch) and is woken through its waker,
// once per batch: only when it had found nothing. A writer that falls more
// than `backlog` changes behind is cut off:
// what it has pending is dropped at once and take reports kCutOff, so a
// stalled browser costs bounded memory and never holds up the registry.
// Thread-safe: one writer thread calls take, the registry calls the rest.
// Made with std::make_shared, so that a deferred wake-up can keep it alive.
class EventStream : public Subscriber,
                    public Wakeable,
                    public std::enable_shared_from_this<EventStream> {
 public:
  // cache must outlive the stream; every stream of one registry shares one.
  EventStream(std::size_t backlog, ChangeTextCache& cache);

  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override;
  std::shared_ptr<Wakeable> on_change(const Change& change) override;
  // Wakes the writer if it waits (and passes next on at once).
  void wake(WakeChain next) override;

  enum class Next {
    kText,    // text holds the events to write, in order
    kIdle,    // nothing came within the wait
    kCutOff,  // fell too far behind; nothing more will come
    kClosed,  // close() was called
  };
  // Waits at most `wait` for events; on kText, text holds all that are
  // pending, encoded (the snapshot first, once).
  Next take(std::string& text, std::chrono::milliseconds wait);

  // What a writer on an event loop takes: the snapshot (once, first) and
  // the encoded changes since the last batch.
  struct Batch {
    std::optional<Snapshot> snapshot;
    std::deque<std::shared_ptr<const std::string>> changes;
  };
  // Without waiting. On kIdle the waker is called (once) when something
  // comes; on kText, batch holds what is pending.
  Next take_batch(Batch& batch);
  // wake is called, from any thread (never under the registry's lock),
  // when a writer that found nothing has something to take. Set it before
  // the writer's first take_batch.
  void set_waker(std::function<void()> wake);

  // Makes take return kClosed from now on (for a stopping server); the
  // waker is not called after this returns.
  void close();

 private:
  const std::size_t backlog_;
  ChangeTextCache& cache_;
  // Fourth in the lock order (docs/architecture.md): taken under the
  // fan-out's lock for one append, or by the writer to take what is
  // pending; never held while encoding or writing.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Snapshot> snapshot_;
  std::deque<std::shared_ptr<const std::string>> pending_;  // encoded events
  bool cut_off_ = false;
  bool closed_ = false;
  bool waiting_ = false;      // the writer waits in take
  bool wake_posted_ = false;  // a wake-up is on its way to it
  std::function<void()> waker_;

  // A wake-up is due for what was just added. Caller holds mutex_.
  bool wake_due();
  // This stream, shared, for the feed to wake after its lock. Caller holds
  // mutex_.
  std::shared_ptr<Wakeable> waker_of_this();
};
