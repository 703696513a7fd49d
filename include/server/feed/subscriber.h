#pragma once

#include <memory>

#include "feed/board.h"
#include "feed/change.h"
#include "feed/wakeups.h"

// A reader of the registry's changes: a TCP display, a web event stream,
// the NATS bridge. It gets the board it starts from, then every change
// after that board, each exactly once and in the registry's order, and
// each only once it may be shown: committed (with a store) and answered to
// the writer that made it (see Feed).
//
// Both calls come from the fan-out's lock (FanOut), on whatever thread
// releases changes: they must only keep the shared data (append a handle
// to a queue), never block, never call back into the feed. What they
// return is woken (Wakeable::wake) once that lock is gone; nullptr wakes
// nothing (a subscriber that signals its own reader cheaply may do so).
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Once, before any on_change: the board the changes follow. Encoding it
  // (Board::wire_frames, Board::orders_json) is for the reader's thread.
  virtual std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) = 0;
  virtual std::shared_ptr<Wakeable> on_change(const Change& change) = 0;
};

// Where subscribers come and go: the registry (Server). Thread-safe.
class Feed {
 public:
  virtual ~Feed() = default;
  // From now on subscriber gets the board as it is now, then every later
  // change; subscriber must stay valid until unsubscribed.
  virtual void subscribe(Subscriber* subscriber) = 0;
  // Once this returns, subscriber gets no further call. Nothing happens
  // for one that is not subscribed.
  virtual void unsubscribe(Subscriber* subscriber) = 0;
  // The open orders now, encoded at most once per state of the board.
  virtual std::shared_ptr<const Board> board() = 0;
};
