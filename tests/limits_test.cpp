// The limits that keep hostile and broken peers from costing the server
// without bound: the real server on a free loopback port, each limit with a
// small setting, checked by counts and states.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using TestSupport::Connection;
using TestSupport::Seconds;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;

const std::string kCommError = "Error communicating with client: ";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the diagnostics rate limit has let through and counted so far.
struct DiagnosticTally {
  long written = 0;     // lines starting with prefix
  long suppressed = 0;  // the sum of "N diagnostics suppressed"
  long report_lines = 0;
  std::size_t longest = 0;
};

DiagnosticTally tally(const std::string& err, const std::string& prefix) {
  DiagnosticTally t;
  const std::string report = " diagnostics suppressed";
  for (const std::string& line : lines_of(err)) {
    t.longest = std::max(t.longest, line.size());
    if (line.rfind(prefix, 0) == 0) ++t.written;
    const std::size_t at = line.find(report);
    if (at != std::string::npos && at + report.size() == line.size()) {
      t.suppressed += std::stol(line.substr(0, at));
      ++t.report_lines;
    }
  }
  return t;
}

TEST(LimitsEndToEnd, JunkFloodWritesBoundedLinesAndCountsTheRest) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  const std::string junk(9990, '#');
  constexpr int kSenders = 300;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<Connection>> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(std::make_unique<Connection>(server.port()));
      ASSERT_TRUE(senders.back()->send_frame(junk));
    }
    for (auto& c : senders) EXPECT_TRUE(c->peer_closed());
  }
  // Every diagnostic is either written or counted in a report line.
  DiagnosticTally t;
  for (int i = 0; i < 100; ++i) {
    t = tally(server.stderr_text(), kCommError);
    if (t.written + t.suppressed >= kSenders) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(t.written + t.suppressed, kSenders) << server.stderr_text();
  // 20 a second, counting every second the flood and its reporting took.
  EXPECT_LE(t.written, 20 * (static_cast<long>(seconds) + 2));
  EXPECT_LE(t.report_lines, static_cast<long>(seconds) + 2);
  // Only the size of the junk is logged, never the junk itself.
  EXPECT_LT(t.longest, 100u);
  EXPECT_EQ(server.stderr_text().find("####"), std::string::npos);
}

}  // namespace
