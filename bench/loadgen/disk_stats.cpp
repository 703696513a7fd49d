/*
 * Finds the block device that holds a directory and picks its line out of /proc/diskstats by major
 * and minor number. The result stays unknown when stat fails or no usable line matches.
 */
#include "disk_stats.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

DiskCounters read_disk_counters(const std::string& dir) {
  DiskCounters counters;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return counters;
  std::ifstream in("/proc/diskstats");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    unsigned long major_number = 0, minor_number = 0;
    std::string name;
    fields >> major_number >> minor_number >> name;
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev)) continue;
    // reads: 4 fields; writes completed, merged, sectors, ms; in flight,
    // io ms, weighted ms; discards: 4 fields; flushes completed, ms.
    std::uint64_t value[16] = {};
    int n = 0;
    while (n < 16 && fields >> value[n]) ++n;
    // Completed writes sit at index 4, so five values are the minimum; without a sixteenth,
    // flushes stays 0.
    if (n < 5) return counters;
    counters.known = true;
    counters.writes = value[4];
    if (n >= 16) counters.flushes = value[15];
    return counters;
  }
  return counters;
}
