#pragma once

#include <cstdint>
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
};

// Sends requests on fd until a limit is reached or the connection fails,
// then sends QUIT. Never throws: a failure ends the run and is recorded.
void drive_updater(int fd, Workload& workload, const DriveLimits& limits, bool record_changes,
                   DriveResult& result);
