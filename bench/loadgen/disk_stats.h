#pragma once

#include <cstdint>
#include <string>

// The requests the block device under a directory has completed since it
// came up (/proc/diskstats): the whole device, every process's, so a
// difference over an interval bounds from above what one program caused.
struct DiskCounters {
  bool known = false;  // false: the device or its line was not found
  std::uint64_t writes = 0;
  std::uint64_t flushes = 0;  // cache flushes: one per durable sync on a write-back disk
};

// The counters of the device that holds dir.
DiskCounters read_disk_counters(const std::string& dir);
