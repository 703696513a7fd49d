#pragma once

#include <string>

#include "stats.h"

// The physical floor of a request and its reply on this machine: a bare
// ping-pong over a loopback TCP connection between two threads of this
// process, with frames of the size of a typical request and reply, one
// write each way, read the way the server reads.

struct FloorResult {
  Summary rtt;
  double round_trips_per_s = 0;
};

// Runs warm-up round trips and then `rounds` measured ones. Throws
// IOException when the loopback connection cannot be set up or breaks.
FloorResult measure_floor(int rounds);

// The floor of a fan-out served by one thread per display: one thread posts
// a semaphore for each of `threads` waiting threads, each woken thread
// writes one frame of a display message's size to its own loopback TCP
// connection, and one reader thread collects them with epoll. Returns, per
// round, the time from the first post to the last frame's arrival. Rounds
// are paced at `rate` per second. Throws IOException when the connections
// cannot be set up.
Summary measure_wake_floor(int threads, int rounds, double rate);

// The floor of one durable commit on the file system of dir: a 4 KiB
// write at the next block of a preallocated 4 MiB file (as a write-ahead
// log, reused in a circle, is written) followed by fdatasync, `rounds`
// times after a short warm-up. The file is removed afterwards. Throws
// IOException when the file cannot be made or written.
Summary measure_disk_floor(const std::string& dir, int rounds);
