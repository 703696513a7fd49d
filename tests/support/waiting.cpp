/*
 * Builds the bounded waits on the steady clock, so that a change of the system time can neither
 * stretch nor cut them.
 */
#include "waiting.h"

#include <thread>

namespace TestSupport {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::chrono::steady_clock::time_point deadline_after(Seconds timeout) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// With still_rounds 3 and target 2, the values 5, 4, 4, 4, 4 end the wait at 4: a change sets the
// count of still polls back to 0.
int settle(const std::function<int()>& value, int target, std::chrono::milliseconds interval,
           int still_rounds) {
  const auto deadline = deadline_after(Seconds(10));
  int last = value();
  for (int still = 0; last > target && still < still_rounds && Clock::now() < deadline;) {
    std::this_thread::sleep_for(interval);
    const int now = value();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

bool eventually(const std::function<bool()>& condition, Seconds timeout) {
  const auto deadline = deadline_after(timeout);
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout, and again after the last sleep.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace TestSupport
