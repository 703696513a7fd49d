/*
 * Measures how long the disk takes to make one 4 KiB write durable, as a floor for other figures.
 * A scratch file is filled and synced first, then each round times one write and sync pair. The
 * run wrapper turns the summary into metrics and a thrown failure into an error entry.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "exceptions.h"
#include "floor.h"
#include "io/unique_fd.h"
#include "modes.h"

namespace {

constexpr std::size_t kBlock = 4096;
constexpr std::size_t kBlocks = 1024;  // 4 MiB
constexpr int kWarmup = 20;

// Reads errno, so it must be called directly after the call that failed.
[[noreturn]] void fail(const std::string& what) {
  throw IOException("disk floor: " + what + ": " + std::strerror(errno));
}

}  // namespace

Summary measure_disk_floor(const std::string& dir, int rounds) {
  std::string path = dir + "/disk-floor.XXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  UniqueFd fd(::mkstemp(name.data()));
  if (!fd.valid()) fail("cannot create a file in " + dir);
  path.assign(name.data());
  ::unlink(path.c_str());  // the descriptor keeps it until the end
  // Written once and synced, so the measured writes change no file size.
  std::vector<char> block(kBlock, 'w');
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (::write(fd.get(), block.data(), kBlock) != static_cast<ssize_t>(kBlock)) fail("write");
  }
  if (::fsync(fd.get()) != 0) fail("fsync");

  Samples samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < kWarmup + rounds; ++i) {
    // Wraps round inside the file so that it never grows: i = 1030 gives block 6, offset 24576.
    const off_t offset = static_cast<off_t>((static_cast<std::size_t>(i) % kBlocks) * kBlock);
    block[0] = static_cast<char>(i);
    const std::int64_t start = now_ns();
    if (::pwrite(fd.get(), block.data(), kBlock, offset) != static_cast<ssize_t>(kBlock)) {
      fail("write");
    }
    if (::fdatasync(fd.get()) != 0) fail("fdatasync");
    // The first 20 rounds are written but not recorded, which leaves exactly the requested number
    // of samples.
    if (i >= kWarmup) samples.add(now_ns() - start);
  }
  return samples.summarize();
}

Run disk_floor_run(const std::string& dir, int rounds) {
  Run run{"disk-floor", "4 KiB write + fdatasync", {}, {}};
  try {
    const Summary sync = measure_disk_floor(dir, rounds);
    run.add("rounds", static_cast<double>(sync.count), "");
    run.add("write + fdatasync p50", sync.p50_us, "us");
    run.add("write + fdatasync p99", sync.p99_us, "us");
    run.add("write + fdatasync max", sync.max_us, "us");
  } catch (const Exception& e) {
    run.errors.push_back(e.what());
  }
  return run;
}
