/*
 * Holds back the wake-ups a thread asks for while a DeferredWakeups lives on it, and delivers them
 * in order at flush or destruction. A nested instance gathers nothing: the outermost one does, and
 * the nested flush and take leave its list alone.
 */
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
  std::vector<std::shared_ptr<Wakeable>> due;
  // Swapped out first, so a wake() that calls wake_later cannot grow the vector being walked.
  due.swap(pending);
  for (const auto& target : due) target->wake();
}

std::vector<std::shared_ptr<Wakeable>> DeferredWakeups::take() {
  std::vector<std::shared_ptr<Wakeable>> due;
  if (outermost) due.swap(pending);
  return due;
}

void DeferredWakeups::wake_later(std::shared_ptr<Wakeable> target) {
  if (gathering == nullptr) {
    target->wake();
    return;
  }
  gathering->pending.push_back(std::move(target));
}
