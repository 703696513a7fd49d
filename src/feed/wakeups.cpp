#include "feed/wakeups.h"

#include <algorithm>
#include <utility>

namespace {

// The releasing thread wakes this many, and each woken target as many
// more: each thread's share stays a few system calls, and a thousand
// targets are four steps deep (each step a thread being scheduled, which on
// a busy machine costs far more than the system call).
constexpr std::size_t kFanOut = 8;

}  // namespace

namespace {

thread_local WakeBatch* open_batch = nullptr;

}  // namespace

WakeBatch::WakeBatch() : outermost_(open_batch == nullptr) {
  if (outermost_) open_batch = this;
}

WakeBatch::~WakeBatch() {
  if (!outermost_) return;
  open_batch = nullptr;
  for (Signal* signal : signals_) signal->send();
}

void WakeBatch::send_later(Signal* signal) {
  if (open_batch == nullptr) {
    signal->send();
    return;
  }
  auto& gathered = open_batch->signals_;
  if (std::find(gathered.begin(), gathered.end(), signal) == gathered.end()) {
    gathered.push_back(signal);
  }
}

void WakeChain::wake_all(std::vector<std::shared_ptr<Wakeable>> targets) {
  if (targets.empty()) return;
  const auto shared = std::make_shared<const Targets>(std::move(targets));
  for (std::size_t i = 0; i < kFanOut && i < shared->size(); ++i) wake_at(shared, i);
}

void WakeChain::wake_at(const std::shared_ptr<const Targets>& targets, std::size_t index) {
  (*targets)[index]->wake(WakeChain(targets, index));
}

void WakeChain::pass_on() {
  const std::shared_ptr<const Targets> targets = std::move(targets_);
  targets_.reset();
  if (!targets) return;
  // Target i passes on to (i + 1) * kFanOut and the kFanOut - 1 after it.
  for (std::size_t k = 0; k < kFanOut; ++k) {
    const std::size_t next = (index_ + 1) * kFanOut + k;
    if (next >= targets->size()) return;
    wake_at(targets, next);
  }
}
