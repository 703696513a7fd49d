#pragma once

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
