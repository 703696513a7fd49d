// Encoding and decoding of one message of every type, as a connection
// thread does for every request, reply and display message.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "message.h"
#include "model/item.h"
#include "model/order.h"
#include "wire/codec.h"
#include "wire/enum_text.h"

namespace {

std::shared_ptr<Order> three_item_order(int id, OrderStatus status) {
  auto order = std::make_shared<Order>(id, status);
  order->add_item(std::make_shared<Item>(id, 10, ItemStatus::IN_PROGRESS, "green tea", 2));
  order->add_item(std::make_shared<Item>(id, 11, ItemStatus::NEW, "rice ball", 3));
  order->add_item(std::make_shared<Item>(id, 12, ItemStatus::NEW, "miso soup", 1));
  return order;
}

// One typical message of each type but INVALID.
std::vector<Message> samples() {
  return {
      Message(MessageType::LOGIN, ClientMode::UPDATER, "alice/correct horse"),
      Message(MessageType::QUIT, std::string("bye")),
      Message(MessageType::ORDER_NEW, three_item_order(1, OrderStatus::NEW)),
      Message(MessageType::ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS),
      Message(MessageType::ORDER_UPDATE, 1000, OrderStatus::DELIVERED),
      Message(MessageType::OK, std::string("successful item update")),
      Message(MessageType::ERROR, std::string("No order with id 1234")),
      Message(MessageType::DISP_ORDER, three_item_order(1000, OrderStatus::IN_PROGRESS)),
      Message(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS),
      Message(MessageType::DISP_ORDER_UPDATE, 1000, OrderStatus::IN_PROGRESS),
      Message(MessageType::DISP_HEARTBEAT),
  };
}

void encode_one(benchmark::State& state, const Message& message) {
  // Kept outside the loop because clear() empties the string but leaves its storage in place, so
  // later passes need not allocate the output again.
  std::string out;
  for (auto _ : state) {
    out.clear();
    Wire::encode(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop, out still holds the last encoding. Each pass encodes the same message, so that
  // size stands for them all: 31 bytes over 1000 iterations count as 31000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void decode_one(benchmark::State& state, const std::string& line) {
  // One object serves every pass, so replacing what the previous decode left in it is part of the
  // timed cost.
  Message message;
  for (auto _ : state) {
    Wire::decode(line, message);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// Registers Encode/<TYPE> and Decode/<TYPE> before main runs.
const bool registered = [] {
  for (const Message& m : samples()) {
    std::string type = to_string(m.get_type());
    std::string line;
    Wire::encode(m, line);
    // RegisterBenchmark keeps its own copy of the extra argument. It has to, since m refers into a
    // temporary vector and line ends with this pass, before the benchmarks run.
    benchmark::RegisterBenchmark(("Encode/" + type).c_str(), encode_one, m);
    // The input is the encoder's output for the same sample, made once and outside the timed loop.
    benchmark::RegisterBenchmark(("Decode/" + type).c_str(), decode_one, line);
  }
  // The value only gives the constant an initializer, which is what runs the registration.
  return true;
}();

}  // namespace
