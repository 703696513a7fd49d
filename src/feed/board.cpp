/*
 * Holds one snapshot of the orders and renders it as wire frames and as JSON. Each form is built
 * on first request, once even when several threads ask, and then shared.
 */
#include "feed/board.h"

#include <utility>

#include "io/framing.h"
#include "json/order_json.h"
#include "wire/codec.h"

Board::Board(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

std::shared_ptr<const std::string> Board::wire_frames() const {
  std::call_once(wire_once_, [this] {
    auto frames = std::make_shared<std::string>();
    std::string line;
    for (const auto& order : snapshot_.orders) {
      line.clear();
      // The codec only reads the order; the version itself is never changed.
      Wire::encode(Message(MessageType::DISP_ORDER, std::const_pointer_cast<Order>(order)), line);
      *frames += frame_text(line);
    }
    wire_ = std::move(frames);
  });
  return wire_;
}

std::shared_ptr<const std::string> Board::orders_json() const {
  // Should building throw, call_once leaves the flag unset and the next caller tries again.
  std::call_once(json_once_, [this] {
    json_ = std::make_shared<const std::string>(dump_json(::orders_json(snapshot_.orders)));
  });
  return json_;
}
