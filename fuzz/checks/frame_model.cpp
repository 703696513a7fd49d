/*
 * Predicts what a frame reader must deliver, and builds single frames: four decimal digits, then
 * that many bytes, the last a newline that the length counts but the data omits.
 */
#include "frame_model.h"

namespace FuzzChecks {

namespace {

constexpr std::size_t kDigits = 4;

bool four_digits(const std::string& stream, std::size_t at) {
  for (std::size_t i = at; i < at + kDigits; ++i) {
    if (stream[i] < '0' || stream[i] > '9') return false;
  }
  return true;
}

}  // namespace

FrameScan scan_frames(const std::string& stream) {
  FrameScan scan;
  std::size_t at = 0;
  for (;;) {
    // at never passes the end, so the subtraction cannot wrap. A stream of 0003, "hi" and a
    // newline moves at from 0 to 4 to 7, then ends here.
    if (stream.size() - at < kDigits) {
      scan.failure = "could not read length";
      return scan;
    }
    if (!four_digits(stream, at)) {
      scan.failure = "non-digit characters in length";
      return scan;
    }
    const std::size_t length = std::stoul(stream.substr(at, kDigits));
    at += kDigits;
    if (length == 0) {
      scan.failure = "invalid length value";
      return scan;
    }
    if (stream.size() - at < length) {
      scan.failure = "error reading message data from fd";
      return scan;
    }
    if (stream[at + length - 1] != '\n') {
      scan.failure = "encoded string missing terminating newline";
      return scan;
    }
    scan.frames.push_back(stream.substr(at, length - 1));
    at += length;
  }
}

// data may hold at most 9998 bytes, since the length with the newline must fit kDigits.
std::string frame_bytes(const std::string& data) {
  std::string length = std::to_string(data.size() + 1);
  return std::string(kDigits - length.size(), '0') + length + data + "\n";
}

}  // namespace FuzzChecks
