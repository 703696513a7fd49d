#pragma once

#include <cstdint>

// A moment on the wall clock: milliseconds since 1970-01-01T00:00:00Z.
// kNotReached marks a status an order or item has not reached (yet).
using Timestamp = std::int64_t;
constexpr Timestamp kNotReached = 0;

// The wall clock now, in milliseconds. Thread-safe.
Timestamp now_timestamp();
