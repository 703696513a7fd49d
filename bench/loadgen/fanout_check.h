#pragma once

#include <cstdint>
#include <vector>

#include "stats.h"
#include "updater_driver.h"
#include "workload.h"

// Checks what a set of displays received against what the updaters caused,
// and measures the delivery latencies. Pure computation on finished
// records; not thread-safe.

struct Received {
  DisplayKey key;
  std::int64_t received_ns;
};

struct FanoutCheck {
  std::size_t changes = 0;      // display messages the updaters caused
  std::size_t deliveries = 0;   // of those, received by displays (first copies)
  std::size_t missing = 0;      // expected at a display but never received there
  std::size_t duplicates = 0;   // received again at the same display
  std::size_t reordered = 0;    // received before an earlier change of the same updater
  std::size_t unexpected = 0;   // keys that no updater caused
  std::size_t disagreeing = 0;  // displays that got as many changes as the first, in another order
  Samples per_delivery;         // received - sent, every first delivery
  Samples last_display;         // per change received by every display: the latest - sent
  std::int64_t first_sent_ns = 0;
  std::int64_t last_received_ns = 0;

  bool clean() const { return missing + duplicates + reordered + unexpected + disagreeing == 0; }
};

// `sent[u]` lists, in send order, the changes updater u caused; `got[d]`
// lists, in arrival order, what display d received. Every display is
// expected to receive every change exactly once, the changes of each
// updater in their send order, and all displays the same sequence.
FanoutCheck check_fanout(const std::vector<std::vector<SentChange>>& sent,
                         const std::vector<std::vector<Received>>& got);
