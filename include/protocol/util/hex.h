#pragma once

#include <string>

namespace Util {

// Two lower-case hex digits per byte of bytes.
std::string hex_encode(const std::string& bytes);

// The bytes of text, two hex digits each (lower-case only, as hex_encode
// writes them); false (out unspecified) for an odd length or any other
// character.
bool hex_decode(const std::string& text, std::string& out);

}  // namespace Util
