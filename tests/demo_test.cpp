// scripts/demo end to end: its arguments, its port checks before any build,
// and runs on ports of the caller's choice, against this build directory
// (whose programs are built already) with a demo folder of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "files.h"
#include "network.h"
#include "processes.h"
#include "waiting.h"

namespace {

using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::Seconds;

const std::string kDemo = std::string(ORDERBOARD_SOURCE_DIR) + "/scripts/demo";
// Only the first line of the usage text, so the tests compare it as a prefix and leave the rest
// free to change.
const std::string kUsage = "Usage: scripts/demo [PORT] [WEB_PORT]\n";

// Builds the options for one run of the script. Entries in env are added after the two folders
// that every run needs.
ChildOptions demo(std::vector<std::string> args, const std::string& demo_dir,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
  ChildOptions options;
  options.argv = {kDemo};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {{"BUILD_DIR", ORDERBOARD_BINARY_DIR}, {"DEMO_DIR", demo_dir}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  // A value inherited from the caller's shell would change which web port the script takes, so it
  // is removed unless the test sets one itself. The clear below empties the whole list, so a
  // further name added here would be lost with it.
  options.unset_env = {"ORDERBOARD_HTTP"};
  for (const auto& [name, value] : env) {
    if (name == "ORDERBOARD_HTTP") options.unset_env.clear();
  }
  return options;
}

// Any failure of stat counts as absent, and a link is followed to its target.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

TEST(DemoEndToEnd, HelpAnswersWithStatusZeroAndBadArgumentsWithTwo) {
  TestSupport::TempDir dir;
  ChildProcess help(demo({"--help"}, dir.file("demo")));
  EXPECT_EQ(help.wait_exit(), 0);
  EXPECT_EQ(help.stdout_text().rfind(kUsage, 0), 0u) << help.stdout_text();
  EXPECT_EQ(help.stderr_text(), "");

  // Wrong arguments must end with status 2, while a port in use ends with 1 in the next test.
  struct Case {
    std::vector<std::string> args;
    std::string http;  // ORDERBOARD_HTTP, "" for unset
    std::string first_line;
  };
  const std::string web = std::to_string(TestSupport::free_port());
  // 0 and 65536 lie just outside the two ends of the range. Port 9000 is not reserved by the test,
  // so these cases also need the arguments to be judged before the script looks at whether a port
  // is taken.
  const Case cases[] = {
      {{"x"}, "", "scripts/demo: PORT must be a number from 1 to 65535, not 'x'"},
      {{"0"}, "", "scripts/demo: PORT must be a number from 1 to 65535, not '0'"},
      {{"9000", "65536"}, "", "scripts/demo: WEB_PORT must be a number from 1 to 65535, not '65536'"},
      {{"9000", "8080", "x"}, "", "scripts/demo: at most two arguments"},
      {{web, web}, "", "scripts/demo: PORT and WEB_PORT must differ (both " + web + ")"},
      {{}, "127.0.0.1:web",
       "scripts/demo: the port of ORDERBOARD_HTTP must be a number from 1 to 65535, not 'web'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::vector<std::pair<std::string, std::string>> env;
    // An empty http leaves env empty, so demo() unsets the variable instead of passing it on as an
    // empty string.
    if (!c.http.empty()) env = {{"ORDERBOARD_HTTP", c.http}};
    ChildProcess refused(demo(c.args, dir.file("demo"), env));
    EXPECT_EQ(refused.wait_exit(), 2);
    EXPECT_EQ(refused.stderr_text().rfind(c.first_line + "\n" + kUsage, 0), 0u)
        << refused.stderr_text();
    EXPECT_EQ(refused.stdout_text(), "");
  }
  // dir.file only names the folder; neither the help nor a refused run may create it.
  EXPECT_FALSE(exists(dir.file("demo")));
}

TEST(DemoEndToEnd, TakenPortsAreNamedBeforeAnythingIsBuilt) {
  TestSupport::TempDir dir;
  // Holds its port until the end of the test, so it must outlive every run in the loop.
  TestSupport::LoopbackListener taken;
  const std::string free = std::to_string(TestSupport::free_port());
  struct Case {
    std::vector<std::string> args;
    std::string http;
    std::string error;
  };
  // In the last two cases the order port is free, so the script gets as far as the web port. The
  // hint repeats the order port that was fine and leaves WEB_PORT to be chosen, even when
  // ORDERBOARD_HTTP named the taken one.
  const Case cases[] = {
      {{taken.port_text()}, "",
       "scripts/demo: port " + taken.port_text() +
           " is already in use; pick another: scripts/demo PORT [WEB_PORT]\n"},
      {{free, taken.port_text()}, "",
       "scripts/demo: web port " + taken.port_text() + " is already in use; pick another: " +
           "scripts/demo " + free + " WEB_PORT\n"},
      {{free}, "127.0.0.1:" + taken.port_text(),
       "scripts/demo: web port " + taken.port_text() + " is already in use; pick another: " +
           "scripts/demo " + free + " WEB_PORT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.http.empty()) env = {{"ORDERBOARD_HTTP", c.http}};
    ChildProcess refused(demo(c.args, dir.file("demo"), env));
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_EQ(refused.stderr_text(), c.error);
    EXPECT_EQ(refused.stdout_text(), "");  // not a step begun
  }
  EXPECT_FALSE(exists(dir.file("demo")));
}

// Runs the demo until it serves, then checks the printed addresses, the
// demo account on the order port and the pages on the web port.
TEST(DemoEndToEnd, ServesOnTheChosenPortsAndSaysEachStep) {
  struct Case {
    const char* name;
    bool web_port_argument;  // else ORDERBOARD_HTTP names it
  };
  for (const Case& c : {Case{"WEB_PORT", true}, Case{"ORDERBOARD_HTTP", false}}) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so the folder is removed only after the child object is gone.
    TestSupport::TempDir dir;
    const int port = TestSupport::free_port();
    // free_port does not keep the port, so a second call may return the same number; the loop
    // below asks again, because the script refuses equal ports.
    int web = TestSupport::free_port();
    while (web == port) web = TestSupport::free_port();
    std::vector<std::string> args = {std::to_string(port)};
    std::vector<std::pair<std::string, std::string>> env;
    if (c.web_port_argument) {
      args.push_back(std::to_string(web));
    } else {
      env = {{"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(web)}};
    }
    ChildProcess server(demo(args, dir.file("demo"), env));
    // A build that is not up to date may take a while.
    ASSERT_TRUE(server.wait_for_stderr(" listening on ", Seconds(240)))
        << server.stdout_text() << server.stderr_text();
    // Read once, after the listening line has appeared on stderr, so each line sought below must
    // be printed before that. The "building" entry has no newline because only its beginning is
    // compared.
    const std::string out = server.stdout_text();
    for (const std::string& line :
         {std::string("scripts/demo: checking the packages the build needs\n"),
          std::string("scripts/demo: building server accounts updater display report"),
          std::string("scripts/demo: built\n"),
          "orderboard demo server on port " + std::to_string(port) + "\n",
          "Kitchen board:       http://127.0.0.1:" + std::to_string(web) + "/\n"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << " not in\n" << out;
    }
    const std::string label = "  password:  ";
    const std::size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    // The password runs from the end of the label to the end of its line. With the label at 100
    // and the newline at 129, the length is 129 - 100 - 13 = 16.
    const std::string password = out.substr(at + label.size(), out.find('\n', at) - at - label.size());
    EXPECT_EQ(password.size(), 16u) << out;
    // The cast matters because isalnum is undefined for a negative char.
    EXPECT_TRUE(std::all_of(password.begin(), password.end(),
                            [](char letter) { return std::isalnum(static_cast<unsigned char>(letter)) != 0; }))
        << password;
    // Logging in with the printed password proves that it belongs to the account the server really
    // loaded.
    TestSupport::Connection updater(port);
    EXPECT_EQ(updater.login("UPDATER", "demo", password),
              std::optional<std::string>("OK|successful login"));
    const auto health = TestSupport::http_get(web, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The database must appear in the test's own folder, which shows that DEMO_DIR was followed.
    EXPECT_TRUE(exists(dir.file("demo/orders.db")));
    server.kill(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

}  // namespace
