/*
 * Builds the server's limits from environment variables: each limit keeps its ServerLimits default
 * when its variable is unset, and a bad value throws out of setting_number before any limits are
 * returned.
 */
#include "server/server_limits.h"

#include "server/settings.h"

ServerLimits limits_from_environment() {
  ServerLimits limits;
  limits.login_timeout = std::chrono::seconds(
      setting_number("ORDERBOARD_LOGIN_TIMEOUT", limits.login_timeout.count(), 1, 3600));
  limits.max_clients = static_cast<long>(
      setting_number("ORDERBOARD_MAX_CLIENTS", limits.max_clients, 1, 1000000));
  limits.max_pending_per_address = static_cast<long>(setting_number(
      "ORDERBOARD_MAX_PENDING_PER_ADDRESS", limits.max_pending_per_address, 1, 1000000));
  // The upper bound is 1 TiB; 1024LL makes the product a long long, as it would overflow an int.
  limits.display_buffer = static_cast<std::size_t>(setting_number(
      "ORDERBOARD_DISPLAY_BUFFER", static_cast<long long>(limits.display_buffer), 1024,
      1024LL * 1024 * 1024 * 1024));
  limits.login_checks = static_cast<std::size_t>(
      setting_number("ORDERBOARD_LOGIN_CHECKS", static_cast<long long>(limits.login_checks), 1, 4096));
  return limits;
}
