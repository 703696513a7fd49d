// The copies the server makes under its lock for every display: an order's
// deep copy, and the copy of a whole display message.

#include <benchmark/benchmark.h>

#include <memory>

#include "message.h"
#include "model/item.h"
#include "model/order.h"

namespace {

std::shared_ptr<Order> order_with(int items) {
  auto order = std::make_shared<Order>(1000, OrderStatus::IN_PROGRESS);
  for (int i = 0; i < items; ++i)
    order->add_item(std::make_shared<Item>(1000, 10 + i, ItemStatus::NEW, "green tea", 2));
  return order;
}

void BM_OrderDeepCopy(benchmark::State& state) {
  auto source = order_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto copy = std::make_shared<Order>(*source);
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrderDeepCopy)->Arg(1)->Arg(3)->Arg(5)->Arg(20);

// What one display costs the server per DISP_ORDER: a new shared Message
// copied from the broadcast one, which copies the order deeply.
void BM_DisplayOrderMessageCopy(benchmark::State& state) {
  Message source(MessageType::DISP_ORDER, order_with(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto copy = std::make_shared<Message>(source);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_DisplayOrderMessageCopy)->Arg(1)->Arg(3)->Arg(5);

// The same for an item update, which carries no order.
void BM_DisplayItemUpdateMessageCopy(benchmark::State& state) {
  Message source(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::DONE);
  for (auto _ : state) {
    auto copy = std::make_shared<Message>(source);
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(BM_DisplayItemUpdateMessageCopy);

}  // namespace
