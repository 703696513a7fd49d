/*
 * Reads the system clock as whole milliseconds since its epoch.
 */
#include "model/timestamp.h"

#include <chrono>

Timestamp now_timestamp() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
