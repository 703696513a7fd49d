#pragma once

#include <chrono>
#include <cstddef>

// What one peer may cost the server; read once at start-up.
struct ServerLimits {
  // A connection that has not finished its LOGIN by then is closed.
  std::chrono::seconds login_timeout{60};
  // Connections at once, logged in or not; the next one is refused.
  long max_clients = 10000;
  // Connections from one source address that have not logged in yet.
  long max_pending_per_address = 64;
  // Bytes of encoded frames of live changes a display may have waiting.
  std::size_t display_buffer = 32u * 1024 * 1024;
  // Password checks running at once, for every way in; 0: one fewer than
  // the cores (at least one), so that hashing never takes every core.
  std::size_t login_checks = 0;
};

// The limits from ORDERBOARD_LOGIN_TIMEOUT (seconds),
// ORDERBOARD_MAX_CLIENTS, ORDERBOARD_MAX_PENDING_PER_ADDRESS,
// ORDERBOARD_DISPLAY_BUFFER (bytes) and ORDERBOARD_LOGIN_CHECKS, each
// defaulting to the value above.
// Throws SettingError naming the variable for a value out of range.
ServerLimits limits_from_environment();
