#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The body of a libFuzzer entry: runs check on the input and turns a failed
// property into an abort, which the fuzzer records as a crash with the input.
template <typename Check>
int run_fuzz_check(const char* target, Check check, const std::uint8_t* data, std::size_t size) {
  const std::string problem = check(std::string(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", target, problem.c_str());
    std::abort();
  }
  return 0;
}
