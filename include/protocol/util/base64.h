#pragma once

#include <string>

namespace Util {

// Standard base64 (RFC 4648 alphabet, with '=' padding) of any bytes.
std::string base64_encode(const std::string& bytes);

// Decodes standard padded base64 into out; false (out unspecified) for
// anything else: a length not a multiple of 4, a foreign character, or data
// after the padding.
bool base64_decode(const std::string& text, std::string& out);

}  // namespace Util
