// libFuzzer entry; the properties are FuzzChecks::check_frames (checks/fuzz_checks.h).
#include "fuzz_checks.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_fuzz_check("frame_fuzz", FuzzChecks::check_frames, data, size);
}
