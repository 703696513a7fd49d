#pragma once

// Bounded waits for tests: every wait here ends by a deadline, so a fault
// shows as a failed check, not as a hung test. Free functions without
// state of their own: any thread may call them.

#include <chrono>
#include <functional>

namespace TestSupport {

using Seconds = std::chrono::duration<double>;

// Polls condition (every 20 ms) until it holds or the timeout has passed;
// returns whether it held. The one bounded wait for a state that other
// threads or processes bring about.
bool eventually(const std::function<bool()>& condition, Seconds timeout = Seconds(10));

// The steady clock's time once timeout has passed from now.
std::chrono::steady_clock::time_point deadline_after(Seconds timeout);

// Milliseconds left until the deadline, at least 0, for poll.
int millis_until(std::chrono::steady_clock::time_point deadline);

// Polls value every interval until it is at most target or has not changed
// for still_rounds polls in a row, at most 10 s; returns the last value.
// The one wait for a count (threads, descriptors) to come to rest.
int settle(const std::function<int()>& value, int target, std::chrono::milliseconds interval,
           int still_rounds);

}  // namespace TestSupport
