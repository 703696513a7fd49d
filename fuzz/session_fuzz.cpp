// libFuzzer entry; the properties are FuzzChecks::check_session (checks/fuzz_checks.h).
#include "fuzz_checks.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_fuzz_check("session_fuzz", FuzzChecks::check_session, data, size);
}
