#pragma once

#include <string>

#include "message.h"
#include "model/status.h"

// Wire texts of the four enumerations: each enumerator travels as its own
// name. The tables are built before main and are read-only afterwards, so
// every thread may use them at once.

// The table text of the value, or "<invalid>" for a value outside it.
std::string to_string(MessageType type);
std::string to_string(ClientMode mode);
std::string to_string(ItemStatus status);
std::string to_string(OrderStatus status);

// Exact, case-sensitive lookups; INVALID for any text not in the table
// (the text "INVALID" itself also yields INVALID).
MessageType message_type_from_string(const std::string& text);
ClientMode client_mode_from_string(const std::string& text);
ItemStatus item_status_from_string(const std::string& text);
OrderStatus order_status_from_string(const std::string& text);
