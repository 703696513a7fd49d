/*
 * Runs a closed loop: the workload plans a request, the exchange carries it, and the answer goes
 * back to the workload before the next one is planned, since that answer decides what follows.
 * drive_updater supplies an exchange over a socket and adds the closing QUIT. Figures and failure
 * texts gather in the caller's DriveResult.
 */
#include "updater_driver.h"

#include <chrono>
#include <thread>

#include "connection.h"
#include "exceptions.h"

namespace {

bool limit_reached(const DriveLimits& limits, long requests, std::int64_t now) {
  if (limits.max_requests > 0 && requests >= limits.max_requests) return true;
  if (limits.stop != nullptr && limits.stop->load()) return true;
  return limits.deadline_ns > 0 && now >= limits.deadline_ns;
}

}  // namespace

// The interval is truncated to whole nanoseconds: a rate of 200 gives 5,000,000.
Pacer::Pacer(double rate) : interval_ns_(rate > 0 ? static_cast<std::int64_t>(1e9 / rate) : 0) {}

void Pacer::wait() {
  if (interval_ns_ == 0) return;
  std::int64_t now = now_ns();
  // The first call starts the schedule at once. A caller late by at most one interval keeps it and
  // skips the sleep, so its next wait is shorter.
  if (next_ns_ == 0 || now > next_ns_ + interval_ns_) next_ns_ = now;
  if (next_ns_ > now) std::this_thread::sleep_for(std::chrono::nanoseconds(next_ns_ - now));
  // Steps from the due time, not the wake-up time, so oversleeping does not add up.
  next_ns_ += interval_ns_;
}

void drive_requests(const Exchange& exchange, Workload& workload, const DriveLimits& limits,
                    bool record_changes, DriveResult& result) {
  Pacer pacer(limits.rate_per_s);
  std::vector<DisplayKey> caused;
  result.started_ns = now_ns();
  try {
    while (true) {
      bool done = limit_reached(limits, result.requests, now_ns());
      if (done && (!limits.finish_order || workload.between_orders())) break;
      pacer.wait();
      // Refers to the workload's own message, which the next call overwrites; the kind is only
      // right once this call has planned it.
      const Message& request = workload.next_request();
      RequestKind kind = workload.next_kind();
      // Read after the pacing wait, which therefore stays out of the round trip.
      std::int64_t t0 = now_ns();
      const Answer answer = exchange(request);
      std::int64_t rtt = now_ns() - t0;
      result.by_kind[static_cast<int>(kind)].add(rtt);
      result.all.add(rtt);
      if (limits.record_times) result.timed.emplace_back(t0, rtt);
      ++result.requests;
      caused.clear();
      if (!workload.take_answer(answer, caused)) {
        if (result.refused++ == 0)
          result.first_refusal = std::string(request_kind_name(kind)) + " answered " + answer.text;
      }
      if (record_changes)
        for (DisplayKey key : caused) result.changes.push_back({key, t0});
    }
    result.finished_ns = now_ns();
  } catch (const Exception& e) {
    result.finished_ns = now_ns();
    result.failure = e.what();
  }
}

void drive_updater(int fd, Workload& workload, const DriveLimits& limits, bool record_changes,
                   DriveResult& result) {
  drive_requests(
      [fd](const Message& request) {
        send_message(fd, request);
        return answer_of_reply(receive_message(fd));
      },
      workload, limits, record_changes, result);
  // After a failure the connection is not used again, so no QUIT is tried.
  if (!result.failure.empty()) return;
  try {
    send_message(fd, Message(MessageType::QUIT, std::string("bye")));
    receive_message(fd);
  } catch (const Exception& e) {
    result.failure = e.what();
  }
}
