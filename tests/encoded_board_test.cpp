// The board's one encoding per state (EncodedBoard): the text GET
// /api/orders has always sent, shared until a change, an order's text used
// again while the order is unchanged, and an older state's pieces that
// make up its own text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/encoded_board.h"
#include "json/order_json.h"

namespace {

constexpr Timestamp kAt = 1798102800000;

std::shared_ptr<Order> order_of(int id, int items) {
  auto order = std::make_shared<Order>(id, OrderStatus::NEW);
  order->set_reached_at(OrderStatus::NEW, kAt + id);
  for (int i = 1; i <= items; ++i) {
    auto item = std::make_shared<Item>(id, i, ItemStatus::NEW, "tea " + std::to_string(i), i);
    item->set_reached_at(ItemStatus::NEW, kAt + id);
    order->add_item(item);
  }
  return order;
}

// The registry's side, played by hand: its snapshot, and the changes it
// announces.
struct Board {
  std::vector<std::shared_ptr<Order>> orders;
  std::uint64_t sequence = 0;
  Snapshot snapshot() const {
    Snapshot s;
    s.last_sequence = sequence;
    for (const auto& order : orders) s.orders.push_back(std::make_shared<const Order>(*order));
    return s;
  }
};

std::string text_of(const std::vector<BodyPiece>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text.append(piece.data, piece.size);
  return text;
}

TEST(EncodedBoard, OneSharedTextPerStateAsTheOrdersJson) {
  Board board;
  EncodedBoard encoded([&board] { return board.snapshot(); });
  encoded.on_board(std::make_shared<const ::Board>(board.snapshot()));
  EXPECT_EQ(encoded.current().text->text, R"({"orders":[]})");
  for (int id = 1000; id < 1003; ++id) board.orders.push_back(order_of(id, id - 998));
  board.sequence = 3;
  encoded.on_change(Change{3, kAt, nullptr, nullptr});
  const auto first = encoded.current();
  EXPECT_EQ(first.text->text, dump_json(orders_json(board.snapshot().orders)));
  EXPECT_EQ(first.sequence, 3u);
  // Readers until the next change share it.
  EXPECT_EQ(encoded.current().text, first.text);
  EXPECT_FALSE(first.text->superseded);
  // A change: the kept text is superseded at once, the next reader gets the new state.
  board.orders[1]->get_items()[0]->set_status(ItemStatus::IN_PROGRESS);
  board.orders[1]->get_items()[0]->set_reached_at(ItemStatus::IN_PROGRESS, kAt + 5000);
  board.sequence = 4;
  encoded.on_change(Change{4, kAt, nullptr, nullptr});
  EXPECT_TRUE(first.text->superseded);
  const auto second = encoded.current();
  EXPECT_NE(second.text, first.text);
  EXPECT_EQ(second.text->text, dump_json(orders_json(board.snapshot().orders)));
}

TEST(EncodedBoard, AnOlderStateIsMadeOfTheOrdersSharedTexts) {
  Board board;
  for (int id = 1000; id < 1004; ++id) board.orders.push_back(order_of(id, 2));
  board.sequence = 4;
  EncodedBoard encoded([&board] { return board.snapshot(); });
  encoded.on_board(std::make_shared<const ::Board>(board.snapshot()));
  const Snapshot old = board.snapshot();
  // The stream that holds `old` is current: one piece, the shared text.
  const auto current = encoded.pieces(old);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].kind, BodyPiece::Kind::kBoard);
  EXPECT_EQ(text_of(current), dump_json(orders_json(old.orders)));
  // Then the board moves on (an order delivered) and is read again.
  board.orders.erase(board.orders.begin());
  board.sequence = 5;
  encoded.on_change(Change{5, kAt, nullptr, nullptr});
  encoded.current();
  const auto pieces = encoded.pieces(old);
  EXPECT_EQ(text_of(pieces), dump_json(orders_json(old.orders)));
  // The orders still open are the new state's texts, not copies (the
  // delivered one, pieces[1], this reader alone holds).
  int shared = 0;
  for (const auto& piece : pieces) {
    if (piece.kind == BodyPiece::Kind::kShared) ++shared;
    EXPECT_FALSE(piece.exclusive());
  }
  EXPECT_EQ(shared, 4);
  const auto again = encoded.pieces(old);
  ASSERT_EQ(again.size(), pieces.size());
  for (std::size_t i = 2; i + 1 < pieces.size(); ++i) EXPECT_EQ(again[i].keep, pieces[i].keep) << i;
}

}  // namespace
