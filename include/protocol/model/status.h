#pragma once

#include <cstdint>

// An item advances NEW -> IN_PROGRESS -> DONE one step at a time; the
// numeric order of the values is relied on. INVALID is a placeholder that
// the decoders never accept.
enum class ItemStatus : std::int32_t { INVALID = 0, NEW = 1, IN_PROGRESS = 2, DONE = 3 };

// An order's own status. DELIVERED travels in requests and display messages
// but is never stored in an order of the server's table.
enum class OrderStatus : std::int32_t {
  INVALID = 0,
  NEW = 1,
  IN_PROGRESS = 2,
  DONE = 3,
  DELIVERED = 4
};
