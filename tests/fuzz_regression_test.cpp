// Replays every saved fuzz input through the checks of its fuzz target: the
// seed corpora (valid frames, which must pass) and the inputs that once
// made a target fail (which must pass once the fault is fixed).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_checks.h"

namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
  const char* name;
  std::string (*check)(const std::string&);
};

void PrintTo(const FuzzTarget& target, std::ostream* os) {
  *os << target.name;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SavedFuzzInputs : public testing::TestWithParam<FuzzTarget> {};

TEST_P(SavedFuzzInputs, PassTheChecksOfTheirTarget) {
  const FuzzTarget& target = GetParam();
  int replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(ORDERBOARD_FUZZ_DIR) / kind / target.name;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(target.check(contents(entry.path())), "") << entry.path().filename();
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0) << "no saved inputs for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, SavedFuzzInputs,
                         testing::Values(FuzzTarget{"decode", FuzzChecks::check_decode},
                                         FuzzTarget{"frame", FuzzChecks::check_frames},
                                         FuzzTarget{"session", FuzzChecks::check_session}),
                         [](const testing::TestParamInfo<FuzzTarget>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
