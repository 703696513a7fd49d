#pragma once

#include <string>

#include "message.h"

namespace Wire {

// Appends the message's line ("TYPE|field|...") to out; a DISP_ORDER's
// order as a display is sent it (encode_display_order), an ORDER_NEW's as it
// is (encode_order). Throws
// InvalidMessage "order must have at least one item" for an ORDER_NEW or
// DISP_ORDER without items, having appended nothing. Encoding a message of
// type INVALID is a caller error (asserted).
void encode(const Message& msg, std::string& out);

// Replaces msg by the message that the line holds, or throws InvalidMessage
// and leaves msg as it was. Does no I/O.
void decode(const std::string& in, Message& msg);

}  // namespace Wire
