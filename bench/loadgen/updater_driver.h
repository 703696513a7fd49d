#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stats.h"
#include "workload.h"

// Drives one logged-in updater connection through the request mix, one
// request at a time, and measures each round trip. Runs on the calling
// thread; each driver owns its own results.

struct DriveLimits {
  long max_requests = 0;         // stop after this many (0: no limit)
  std::int64_t deadline_ns = 0;  // stop at this now_ns() (0: none)
  double rate_per_s = 0;         // pace requests at this rate (0: as fast as possible)
  // Keep going past a limit until the current order is delivered, so that
  // no order of ours stays open on the server (at most 11 more requests).
  bool finish_order = true;
  // Stop once this is set (null: no such flag).
  const std::atomic<bool>* stop = nullptr;
  // Keep when each request was sent with its round trip (DriveResult::timed).
  bool record_times = false;
};

// Open-loop pacing: the n-th wait() returns at start + n / rate. A caller
// that falls more than one interval behind starts its schedule afresh
// rather than sending a burst to catch up. A rate of 0 never waits. One per
// thread.
class Pacer {
 public:
  explicit Pacer(double rate);
  void wait();

 private:
  std::int64_t interval_ns_;
  std::int64_t next_ns_ = 0;
};

// A display message an accepted request caused, and when that request was
// sent.
struct SentChange {
  DisplayKey key;
  std::int64_t sent_ns;
};

struct DriveResult {
  Samples by_kind[kRequestKinds];
  Samples all;
  long requests = 0;
  long refused = 0;  // replies other than the expected OK
  std::string first_refusal;
  std::string failure;  // set when the connection failed
  std::int64_t started_ns = 0;
  std::int64_t finished_ns = 0;
  std::vector<SentChange> changes;  // filled only when asked for
  // (sent, round trip) of each request, in ns; only with record_times.
  std::vector<std::pair<std::int64_t, std::int64_t>> timed;
};

// One request sent and its answer received, over whatever transport;
// throws Exception when the transport fails.
using Exchange = std::function<Answer(const Message& request)>;

// Sends the workload's requests through exchange until a limit is reached
// or the transport fails, timing each round trip. Never throws: a failure
// ends the run and is recorded. result.finished_ns is set on every way out.
void drive_requests(const Exchange& exchange, Workload& workload, const DriveLimits& limits,
                    bool record_changes, DriveResult& result);

// drive_requests on fd, an updater's TCP connection, then QUIT.
void drive_updater(int fd, Workload& workload, const DriveLimits& limits, bool record_changes,
                   DriveResult& result);
