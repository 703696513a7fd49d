#include "http/encoded_board.h"

#include <utility>

#include "json/order_json.h"

EncodedBoard::EncodedBoard(std::function<Snapshot()> snapshot) : snapshot_(std::move(snapshot)) {}

void EncodedBoard::on_snapshot(const Snapshot& snapshot) {
  latest_.store(snapshot.last_sequence, std::memory_order_release);
}

void EncodedBoard::on_change(const Change& change) {
  latest_.store(change.sequence, std::memory_order_release);
  // From now on whoever still sends the kept encoding keeps it alone.
  std::lock_guard<std::mutex> guard(mutex_);
  if (kept_.text && kept_.sequence < change.sequence) kept_.text->superseded = true;
}

EncodedBoard::Encoded EncodedBoard::current() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.text && kept_.sequence == latest_.load(std::memory_order_acquire)) return kept_;
  }
  const Snapshot snapshot = snapshot_();
  Encoded encoded{snapshot.last_sequence, std::make_shared<const SharedText>(dump_json(orders_json(snapshot.orders)))};
  keep(encoded);
  return encoded;
}

std::shared_ptr<const SharedText> EncodedBoard::encode(const Snapshot& snapshot) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.text && kept_.sequence == snapshot.last_sequence) return kept_.text;
  }
  Encoded encoded{snapshot.last_sequence,
                  std::make_shared<const SharedText>(dump_json(orders_json(snapshot.orders)))};
  keep(encoded);
  return encoded.text;
}

void EncodedBoard::keep(const Encoded& encoded) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (kept_.text && kept_.sequence >= encoded.sequence) {
    if (kept_.text != encoded.text) encoded.text->superseded = true;
    return;
  }
  if (kept_.text) kept_.text->superseded = true;
  kept_ = encoded;
}
