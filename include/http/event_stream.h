#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "server/change.h"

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

// The feed of one event stream. The registry calls on_snapshot and
// on_change under its lock: they only keep a reference to the shared data
// and wake the stream's writer; encoding happens in the writer's thread
// (take). A writer that falls more than `backlog` changes behind is cut off:
// what it has pending is dropped at once and take reports kCutOff, so a
// stalled browser costs bounded memory and never holds up the registry.
// Thread-safe: one writer thread calls take, the registry calls the rest.
class EventStream : public ChangeListener {
 public:
  explicit EventStream(std::size_t backlog);

  void on_snapshot(const Snapshot& snapshot) override;
  void on_change(const Change& change) override;

  enum class Next {
    kText,    // text holds the events to write, in order
    kIdle,    // nothing came within the wait
    kCutOff,  // fell too far behind; nothing more will come
    kClosed,  // close() was called
  };
  // Waits at most `wait` for events; on kText, text holds all that are
  // pending, encoded (the snapshot first, once).
  Next take(std::string& text, std::chrono::milliseconds wait);

  // Makes take return kClosed from now on (for a stopping server).
  void close();

 private:
  const std::size_t backlog_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Snapshot> snapshot_;
  std::deque<Change> pending_;
  bool cut_off_ = false;
  bool closed_ = false;
};
