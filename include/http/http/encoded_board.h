#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "http/http_message.h"
#include "server/change.h"

// The open orders as GET /api/orders and a stream's first event send them
// ({"orders":[...]}, without a line end), encoded once per state of the
// board and shared by every reader until the next change. Encoding runs
// on the reader's thread, never under the registry's lock; readers that
// come between two changes share one encoding. A replaced encoding is
// marked superseded, so that a reader still holding it pays for it alone.
//
// It learns of changes as a ChangeListener (on_change, under the
// registry's lock, only notes the sequence number and marks the kept
// encoding superseded). Thread-safe; its mutex comes after the registry's
// in the lock order and is never held while encoding.
class EncodedBoard : public ChangeListener {
 public:
  // snapshot: the registry's open orders now (Server::snapshot).
  explicit EncodedBoard(std::function<Snapshot()> snapshot);

  void on_snapshot(const Snapshot& snapshot) override;
  void on_change(const Change& change) override;

  struct Encoded {
    std::uint64_t sequence = 0;  // the last change it includes
    std::shared_ptr<const SharedText> text;
  };
  // The board as it is now: the shared encoding while no change came
  // since, otherwise a new one.
  Encoded current();
  // snapshot encoded: the shared text when it is the state already
  // encoded, otherwise a new one (kept for later readers if it is the
  // newest state).
  std::shared_ptr<const SharedText> encode(const Snapshot& snapshot);

 private:
  // Keeps encoded as the latest unless a newer one is there; returns the one kept.
  void keep(const Encoded& encoded);

  const std::function<Snapshot()> snapshot_;
  std::atomic<std::uint64_t> latest_{0};  // the registry's last change
  std::mutex mutex_;                      // guards kept_; never held while encoding
  Encoded kept_;
};
