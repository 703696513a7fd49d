/*
 * Encodes the board of open orders as JSON and shares the text among the replies and streams that
 * send it. The feed's callbacks only advance latest_ and mark the kept encoding as superseded; the
 * encoding itself happens when a reader calls current(), encode() or pieces(). Two levels are
 * kept: the whole board for one sequence in kept_, and one text per order in texts_, so that a
 * change costs the encoding of the changed orders alone. mutex_ guards kept_ and texts_mutex_
 * guards texts_, and the two are never held together.
 */
#include "http/encoded_board.h"

#include <utility>

#include "json/order_json.h"
#include "model/order.h"

EncodedBoard::EncodedBoard(std::function<Snapshot()> snapshot) : snapshot_(std::move(snapshot)) {}

std::shared_ptr<Wakeable> EncodedBoard::on_board(const std::shared_ptr<const Board>& board) {
  latest_.store(board->last_sequence(), std::memory_order_release);
  return nullptr;
}

std::shared_ptr<Wakeable> EncodedBoard::on_change(const Change& change) {
  // Stored before the lock is taken, because is_newest() reads latest_ without mutex_.
  latest_.store(change.sequence, std::memory_order_release);
  // From now on whoever still sends the kept encoding keeps it alone.
  std::lock_guard<std::mutex> guard(mutex_);
  if (kept_.text && kept_.sequence < change.sequence) kept_.text->superseded = true;
  return nullptr;
}

namespace {

const char kOpen[] = "{\"orders\":[";
const char kClose[] = "]}";

// The numbers that decide whether an order's kept text still holds: three for the order and two
// per item, so seven for an order with two items. A change that shows in the JSON must alter one
// of them, or the earlier text is sent again.
std::vector<std::int64_t> fingerprint_of(const Order& order) {
  std::vector<std::int64_t> print{static_cast<std::int64_t>(order.get_status()), order.get_created_at(),
                                  order.get_updated_at()};
  for (const auto& item : order.get_items()) {
    print.push_back(static_cast<std::int64_t>(item->get_status()));
    print.push_back(item->get_updated_at());
  }
  return print;
}

}  // namespace

// Finds or makes the text of each order, in the snapshot's order, each ending in a ',' that the
// callers cut off the last one. With newest false the table is read but not replaced, so an older
// state cannot push out current texts.
std::vector<std::shared_ptr<const std::string>> EncodedBoard::order_texts(const Snapshot& snapshot, bool newest) {
  std::vector<std::shared_ptr<const std::string>> texts(snapshot.orders.size());
  std::vector<std::vector<std::int64_t>> prints(snapshot.orders.size());
  {
    std::lock_guard<std::mutex> guard(texts_mutex_);
    for (std::size_t i = 0; i < snapshot.orders.size(); ++i) {
      prints[i] = fingerprint_of(*snapshot.orders[i]);
      const auto found = texts_.find(snapshot.orders[i]->get_order_id());
      if (found != texts_.end() && found->second.fingerprint == prints[i]) texts[i] = found->second.text;
    }
  }
  // Encoding runs outside the lock, so other readers can look up texts meanwhile. Two of them may
  // encode the same order, which costs time but gives the same content.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) texts[i] = std::make_shared<const std::string>(dump_json(order_json(*snapshot.orders[i])) + ",");
  }
  if (newest) {
    std::unordered_map<int, OrderText> kept;
    kept.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      kept.emplace(snapshot.orders[i]->get_order_id(), OrderText{std::move(prints[i]), texts[i]});
    }
    std::lock_guard<std::mutex> guard(texts_mutex_);
    // Swapping in a new table also drops the orders that are no longer on the board. The old table
    // is freed after the guard is gone, since kept was declared before it.
    texts_.swap(kept);
  }
  return texts;
}

std::shared_ptr<const SharedText> EncodedBoard::joined(const Snapshot& snapshot, bool newest) {
  const auto texts = order_texts(snapshot, newest);
  // Each sizeof counts a terminating zero too, so this is slightly more than needed and the
  // appends do not reallocate. Orders of 101 and 51 bytes with their commas give 11 + 152 - 1 + 2
  // = 164 bytes.
  std::size_t size = sizeof kOpen + sizeof kClose;
  for (const auto& text : texts) size += text->size();
  std::string out;
  out.reserve(size);
  out += kOpen;
  for (const auto& text : texts) out += *text;
  if (!texts.empty()) out.pop_back();  // the last order's ','
  out += kClose;
  return std::make_shared<const SharedText>(std::move(out));
}

// Uses >= because a snapshot taken straight from the registry can be ahead of the feed: sequence
// 12 is newest while latest_ is still 11.
bool EncodedBoard::is_newest(std::uint64_t sequence) const {
  return sequence >= latest_.load(std::memory_order_acquire);
}

EncodedBoard::Encoded EncodedBoard::current() {
  // The registry's state now (a copy of handles), not the last change
  // released to the feed: a writer that has its answer reads its change.
  const Snapshot snapshot = snapshot_();
  return Encoded{snapshot.last_sequence, encode(snapshot)};
}

// Two callers may both miss and encode the same state, as the lock is not held meanwhile; keep()
// then settles which text stays.
std::shared_ptr<const SharedText> EncodedBoard::encode(const Snapshot& snapshot) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.text && kept_.sequence == snapshot.last_sequence) return kept_.text;
  }
  Encoded encoded{snapshot.last_sequence, joined(snapshot, is_newest(snapshot.last_sequence))};
  keep(encoded);
  return encoded.text;
}

// Gives one board piece when the state is kept or newest, otherwise a piece per order between the
// opening and closing text, so that an old state is not joined into another large string.
std::vector<BodyPiece> EncodedBoard::pieces(const Snapshot& snapshot) {
  std::vector<BodyPiece> out;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.text && kept_.sequence == snapshot.last_sequence) {
      out.push_back(BodyPiece::of_board(kept_.text));
      return out;
    }
  }
  if (is_newest(snapshot.last_sequence)) {
    out.push_back(BodyPiece::of_board(encode(snapshot)));
    return out;
  }
  // An older state: the orders' shared texts, none of them kept for later.
  const auto texts = order_texts(snapshot, false);
  out.reserve(texts.size() + 2);
  out.push_back(BodyPiece::of_static(kOpen, sizeof kOpen - 1));
  for (const auto& text : texts) out.push_back(BodyPiece::of_shared(text));
  // Shortens only this piece's view: a shared text of 101 bytes is sent as 100 and stays whole for
  // its other users.
  if (!texts.empty()) --out.back().size;  // the last order's ','
  out.push_back(BodyPiece::of_static(kClose, sizeof kClose - 1));
  return out;
}

// Keeps the encoding with the highest sequence. One that arrives late, such as 11 after 12, or a
// second one for the same sequence, is marked superseded at once, because only its own caller will
// send it.
void EncodedBoard::keep(const Encoded& encoded) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (kept_.text && kept_.sequence >= encoded.sequence) {
    if (kept_.text != encoded.text) encoded.text->superseded = true;
    return;
  }
  if (kept_.text) kept_.text->superseded = true;
  kept_ = encoded;
}
