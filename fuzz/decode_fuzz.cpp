// libFuzzer entry; the properties are FuzzChecks::check_decode (checks/fuzz_checks.h).
#include "fuzz_checks.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_fuzz_check("decode_fuzz", FuzzChecks::check_decode, data, size);
}
