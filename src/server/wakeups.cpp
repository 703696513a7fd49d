#include "server/wakeups.h"

#include <utility>

namespace {

thread_local DeferredWakeups* gathering = nullptr;

}  // namespace

DeferredWakeups::DeferredWakeups() : outermost(gathering == nullptr) {
  if (outermost) gathering = this;
}

DeferredWakeups::~DeferredWakeups() {
  flush();
  if (outermost) gathering = nullptr;
}

void DeferredWakeups::flush() {
  if (!outermost) return;
  std::vector<std::shared_ptr<MessageQueue>> due;
  due.swap(pending);
  for (const auto& queue : due) queue->wake();
}

void DeferredWakeups::wake_later(std::shared_ptr<MessageQueue> queue) {
  if (gathering == nullptr) {
    queue->wake();
    return;
  }
  gathering->pending.push_back(std::move(queue));
}
