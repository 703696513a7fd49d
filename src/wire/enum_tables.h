#pragma once

// Encoder-side access to the forward text tables without a copy of the
// text. The references stay valid for the whole run.

#include <string>

#include "message.h"
#include "model/status.h"

const std::string& text_of(MessageType type);
const std::string& text_of(ClientMode mode);
const std::string& text_of(ItemStatus status);
const std::string& text_of(OrderStatus status);
