#pragma once

#include <string>
#include <vector>

namespace FuzzChecks {

// What reading frame after frame from a stream of these bytes must give:
// the data of every whole frame in order, then the text of the IOException
// that ends the reading (the end of the stream is one too). Written from
// the framing rules, independently of the library's reader.
struct FrameScan {
  std::vector<std::string> frames;
  std::string failure;
};

FrameScan scan_frames(const std::string& stream);

// The bytes that one frame carrying data is on the wire.
std::string frame_bytes(const std::string& data);

}  // namespace FuzzChecks
