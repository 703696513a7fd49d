#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/http_message.h"
#include "feed/board.h"
#include "feed/change.h"
#include "feed/subscriber.h"

// The open orders as GET /api/orders and a stream's first event send them
// ({"orders":[...]}, without a line end), encoded once per state of the
// board and shared by every reader until the next change. Encoding runs
// on the reader's thread, never under the registry's lock; readers that
// come between two changes share one encoding. A replaced encoding is
// marked superseded, so that a reader still holding it pays for it alone.
//
// Each order's own text is kept too, and used again while the order is
// unchanged: a new state costs the encoding of what changed (and one
// copy), and the first event of a stream that started from an older state
// is made of those shared texts rather than a whole encoding of its own.
//
// It learns of changes as a Subscriber of the feed (on_change, under the
// registry's lock, only notes the sequence number and marks the kept
// encoding superseded). Thread-safe; its mutex comes after the registry's
// in the lock order and is never held while encoding.
class EncodedBoard : public Subscriber {
 public:
  // snapshot: the registry's open orders now (Server::snapshot).
  explicit EncodedBoard(std::function<Snapshot()> snapshot);

  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override;
  std::shared_ptr<Wakeable> on_change(const Change& change) override;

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
  // The same text as pieces: the kept encoding when snapshot is its state,
  // otherwise each order's shared text (what only this snapshot holds is
  // then the list of pieces).
  std::vector<BodyPiece> pieces(const Snapshot& snapshot);

 private:
  struct OrderText {
    std::vector<std::int64_t> fingerprint;    // what the text depends on that can change
    std::shared_ptr<const std::string> text;  // its JSON and a ','
  };
  // Every order's text, from the kept ones where unchanged; with newest,
  // the kept ones become these.
  std::vector<std::shared_ptr<const std::string>> order_texts(const Snapshot& snapshot, bool newest);
  std::shared_ptr<const SharedText> joined(const Snapshot& snapshot, bool newest);
  // No change is known after sequence.
  bool is_newest(std::uint64_t sequence) const;

  // Keeps encoded as the latest unless a newer one is there; returns the one kept.
  void keep(const Encoded& encoded);

  const std::function<Snapshot()> snapshot_;
  std::atomic<std::uint64_t> latest_{0};  // the registry's last change
  std::mutex mutex_;                      // guards kept_; never held while encoding
  Encoded kept_;
  std::mutex texts_mutex_;  // guards texts_; held while an order is looked up, not encoded
  std::unordered_map<int, OrderText> texts_;  // the orders of the newest state encoded
};
