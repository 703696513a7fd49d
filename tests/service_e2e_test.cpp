// The programs as an administrator runs them: the server's addresses and
// start line, a clean stop, --help and --version, and a display that waits
// for its server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/version.h"

namespace {

using TestSupport::binary_path;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::Connection;
using TestSupport::Seconds;
using TestSupport::TempDir;

const std::string kStartLine = "orderboard server ";

// True when this machine can bind the IPv6 loopback address (containers
// often have IPv6 switched off).
bool ipv6_loopback_available() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A connection to host (a numeric IPv4 or IPv6 address) and port, or none
// when it is refused.
std::unique_ptr<Connection> connect_to(const std::string& host, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* four = reinterpret_cast<sockaddr_in*>(&storage);
  auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *four;
  } else if (::inet_pton(AF_INET6, host.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *six;
  } else {
    ADD_FAILURE() << "not a numeric address: " << host;
    return nullptr;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Connection>(Connection::Adopt{fd});
}

// The server program started with argument, accounts alice/secret (and
// bob/other when two are asked for); ready() once its start line is out.
class Server {
 public:
  explicit Server(const std::string& argument, int accounts = 1) {
    std::vector<std::pair<std::string, std::string>> list = {{"alice", "secret"}};
    if (accounts > 1) list.emplace_back("bob", "other");
    credentials_ = TestSupport::write_credentials(dir_, list);
    ChildOptions options;
    options.argv = {binary_path("server"), argument};
    options.env = {{"ORDERBOARD_CREDENTIALS", credentials_}};
    process_ = std::make_unique<ChildProcess>(options);
    ready_ = process_->wait_for_stderr(" web off\n");
  }

  bool ready() const { return ready_; }
  ChildProcess& process() { return *process_; }
  // The line the server wrote when it started listening.
  std::string start_line() const {
    const std::string err = process_->stderr_text();
    const std::size_t at = err.find(kStartLine);
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
  }

 private:
  TempDir dir_;
  std::string credentials_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

bool logs_in(const std::string& host, int port) {
  auto c = connect_to(host, port);
  return c && c->login("UPDATER", "alice", "secret") == "OK|successful login";
}

// --- addresses and the start line ---------------------------------------------

struct AddressCase {
  const char* name;
  std::string form;      // PORT stands for the port number
  bool needs_ipv6;
  std::string shown;     // in the start line, PORT again for the port
  bool reaches_ipv4;     // 127.0.0.1 gets through
  bool reaches_ipv6;     // ::1 gets through
};

std::string with_port(std::string text, int port) {
  const std::size_t at = text.find("PORT");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
  return text;
}

class ServerAddressEndToEnd : public testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressEndToEnd, ListensWhereTheArgumentSaysAndSaysSoInOneLine) {
  const AddressCase& c = GetParam();
  if (c.needs_ipv6 && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  const int port = TestSupport::free_port();
  Server server(with_port(c.form, port), 2);
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  EXPECT_EQ(server.start_line(), kStartLine + kOrderboardVersion + " listening on " +
                                     with_port(c.shown, port) +
                                     ", 2 accounts, store memory, nats off, web off");
  EXPECT_EQ(logs_in("127.0.0.1", port), c.reaches_ipv4);
  if (ipv6_loopback_available()) {
    EXPECT_EQ(logs_in("::1", port), c.reaches_ipv6);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerAddressEndToEnd,
    testing::Values(
        // Without IPv6 a bare port falls back to IPv4 alone; it is tested
        // where both exist.
        AddressCase{"BarePortIsBothFamilies", "PORT", true, "[::]:PORT (IPv6 and IPv4)", true,
                    true},
        AddressCase{"LeadingZerosAreTheSamePort", "0PORT", true, "[::]:PORT (IPv6 and IPv4)",
                    true, true},
        AddressCase{"Ipv4Address", "127.0.0.1:PORT", false, "127.0.0.1:PORT", true, false},
        AddressCase{"Ipv6InBrackets", "[::1]:PORT", true, "[::1]:PORT", false, true}),
    [](const testing::TestParamInfo<AddressCase>& param_info) { return std::string(param_info.param.name); });

struct RefusedAddress {
  const char* name;
  std::string argument;
  std::string error;  // the whole standard error
};

class ServerRefusedAddressEndToEnd : public testing::TestWithParam<RefusedAddress> {};

TEST_P(ServerRefusedAddressEndToEnd, EndsWithOneErrorLineAndStatusOne) {
  // The address is checked first: no credential file is needed for that.
  ChildOptions options;
  options.argv = {binary_path("server"), GetParam().argument};
  options.env = {{"ORDERBOARD_CREDENTIALS", "/nonexistent/credentials"}};
  ChildProcess server(options);
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.stderr_text(), GetParam().error + "\n");
  EXPECT_EQ(server.stdout_text(), "");
}

const std::string kForms = " (use PORT, ADDR:PORT or [IPV6]:PORT)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRefusedAddressEndToEnd,
    testing::Values(
        RefusedAddress{"PortAboveRange", "99999", "Error: port must be a number from 1 to 65535: 99999"},
        RefusedAddress{"PortJustAboveRange", "65536",
                       "Error: port must be a number from 1 to 65535: 65536"},
        RefusedAddress{"PortZero", "0", "Error: port must be a number from 1 to 65535: 0"},
        RefusedAddress{"HugePort", "123456789012345678901234",
                       "Error: port must be a number from 1 to 65535: 123456789012345678901234"},
        RefusedAddress{"AddressWithoutPort", "127.0.0.1:",
                       "Error: port must be a number from 1 to 65535: 127.0.0.1:"},
        RefusedAddress{"Ipv6PortAboveRange", "[::1]:70000",
                       "Error: port must be a number from 1 to 65535: [::1]:70000"},
        RefusedAddress{"ServiceName", "http", "Error: malformed address: http" + kForms},
        RefusedAddress{"Ipv6WithoutBrackets", "::1:9000",
                       "Error: malformed address: ::1:9000" + kForms},
        RefusedAddress{"BracketsWithoutColon", "[::1]9000",
                       "Error: malformed address: [::1]9000" + kForms},
        RefusedAddress{"BracketsAroundIpv4", "[127.0.0.1]:9000",
                       "Error: malformed address: [127.0.0.1]:9000" + kForms},
        RefusedAddress{"EmptyHost", ":9000", "Error: malformed address: :9000" + kForms},
        RefusedAddress{"Empty", "", "Error: malformed address: " + kForms}),
    [](const testing::TestParamInfo<RefusedAddress>& param_info) { return std::string(param_info.param.name); });

TEST(ServerRefusedAddressEndToEnd, AnAddressThatIsNotLocalIsRefusedWhenListening) {
  TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  // 192.0.2.0/24 is reserved for documentation: no machine has it.
  ChildProcess server({binary_path("server"), "192.0.2.1:9000"},
                      {{"ORDERBOARD_CREDENTIALS", credentials}});
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.stderr_text(),
            "Error: cannot listen on 192.0.2.1:9000: Cannot assign requested address\n");
}

// --- --help and --version -------------------------------------------------------

struct ProgramCase {
  const char* program;  // in the build directory
  std::string usage;    // how --help begins
};

class ProgramOptionsEndToEnd : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramOptionsEndToEnd, HelpIsTheUsageOnStandardOutputWithStatusZero) {
  const std::string path = binary_path(GetParam().program);
  ChildProcess p({path, "--help"});
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.stdout_text().rfind(GetParam().usage, 0), 0u) << p.stdout_text();
  EXPECT_EQ(p.stderr_text(), "");
}

TEST_P(ProgramOptionsEndToEnd, VersionIsTheProjectVersion) {
  ChildProcess p({binary_path(GetParam().program), "--version"});
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.stdout_text(),
            std::string("orderboard ") + GetParam().program + " " + kOrderboardVersion + "\n");
  EXPECT_EQ(p.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramOptionsEndToEnd,
    testing::Values(ProgramCase{"server", "Usage: " + binary_path("server") + " [ADDR:]PORT\n"},
                    ProgramCase{"updater", "Usage: " + binary_path("updater") + " <hostname> <port>\n"},
                    ProgramCase{"display", "Usage: " + binary_path("display") + " [--log]"},
                    ProgramCase{"accounts", "Usage:\n  accounts add "},
                    ProgramCase{"report", "Usage: report DATABASE [--from DATE] [--to DATE] [--csv]\n"}),
    [](const testing::TestParamInfo<ProgramCase>& param_info) { return std::string(param_info.param.program); });

// --- stopping -------------------------------------------------------------------

struct StopCase {
  const char* name;
  int signal_number;
  const char* signal_name;
};

class ServerStopEndToEnd : public testing::TestWithParam<StopCase> {};

TEST_P(ServerStopEndToEnd, ClosesEveryConnectionWithOneLineAndExitsZero) {
  TestSupport::ServerProcess server;
  ASSERT_TRUE(server.ready());
  const int idle_threads = TestSupport::settled_thread_count(server);
  Connection updater(server.port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  ASSERT_EQ(updater.request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  Connection display(server.port());
  ASSERT_EQ(display.login("DISPLAY", "alice", "secret"), "OK|successful login");
  ASSERT_EQ(display.receive(), "DISP_ORDER|1000,NEW,1000:1:NEW:tea:1");
  Connection silent(server.port());  // connected, never logged in
  ASSERT_EQ(updater.request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
  // The silent one is in once the server has accepted it: a thread each.
  ASSERT_TRUE(TestSupport::eventually([&] { return server.thread_count() >= idle_threads + 3; }))
      << server.thread_count() << " threads, " << idle_threads << " when idle";

  server.process().kill(GetParam().signal_number);
  EXPECT_EQ(server.process().wait_exit(), 0) << server.stderr_text();
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find(std::string("\nStopping on ") + GetParam().signal_name +
                     ": closing 3 connections\n"),
            std::string::npos)
      << err;
  // The display hears the changes it was owed, then why the server closed.
  std::vector<std::string> rest;
  for (auto frame = display.receive(); frame; frame = display.receive()) {
    if (*frame != "DISP_HEARTBEAT") rest.push_back(*frame);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"DISP_ITEM_UPDATE|1000|1|IN_PROGRESS",
                                            "DISP_ORDER_UPDATE|1000|IN_PROGRESS",
                                            "ERROR|server stopping"}));
  EXPECT_TRUE(display.peer_closed());
  EXPECT_TRUE(updater.peer_closed());
  EXPECT_TRUE(silent.peer_closed());
  EXPECT_EQ(connect_to("127.0.0.1", server.port()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerStopEndToEnd,
                         testing::Values(StopCase{"Term", SIGTERM, "SIGTERM"},
                                         StopCase{"Interrupt", SIGINT, "SIGINT"}),
                         [](const testing::TestParamInfo<StopCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// --- the display waiting for its server ---------------------------------------

std::unique_ptr<ChildProcess> log_display(int port) {
  ChildOptions options;
  options.argv = {binary_path("display"), "127.0.0.1", std::to_string(port)};
  options.stdin_text = "alice\nsecret\n";
  return std::make_unique<ChildProcess>(options);
}

std::unique_ptr<ChildProcess> server_on(int port, const std::string& credentials) {
  ChildOptions options;
  options.argv = {binary_path("server"), "127.0.0.1:" + std::to_string(port)};
  options.env = {{"ORDERBOARD_CREDENTIALS", credentials}};
  auto server = std::make_unique<ChildProcess>(options);
  EXPECT_TRUE(server->wait_for_stderr(" web off\n")) << server->stderr_text();
  return server;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// True once the child's standard output holds part n times (within 10 s).
bool wait_for_count(ChildProcess& child, const std::string& part, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (count(child.stdout_text(), part) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(DisplayWaitEndToEnd, WaitsForAServerThatStartsLater) {
  const int port = TestSupport::free_port();
  auto display = log_display(port);
  const std::string refused =
      "waiting for server: Could not connect to server at 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(display->wait_for_stdout(refused)) << display->stderr_text();

  TempDir dir;
  auto server = server_on(port, TestSupport::write_credentials(dir, {{"alice", "secret"}}));
  ASSERT_TRUE(display->wait_for_stdout("connected to 127.0.0.1:" + std::to_string(port), Seconds(10)))
      << display->stdout_text() << display->stderr_text();
  // One line for the whole wait, however many tries it took.
  EXPECT_EQ(count(display->stdout_text(), "waiting for server"), 1u) << display->stdout_text();
  Connection updater(port);
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  ASSERT_EQ(updater.request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  EXPECT_TRUE(display->wait_for_stdout("order 1000 NEW: 1 tea x1 NEW"));
  display->kill(SIGTERM);
  EXPECT_EQ(display->wait_exit(), 0);
}

TEST(DisplayWaitEndToEnd, KeepsTryingWhenTheServerComesBackWithoutItsAccount) {
  const int port = TestSupport::free_port();
  TempDir dir;
  const std::string with_alice = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  const std::string without_alice =
      TestSupport::write_file(dir, "others", "bob:" + TestSupport::hash_password("other") + "\n");
  auto server = server_on(port, with_alice);
  auto display = log_display(port);
  ASSERT_TRUE(display->wait_for_stdout("connected to")) << display->stderr_text();

  server->kill(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0);
  ASSERT_TRUE(display->wait_for_stdout("connection lost; reconnecting"));
  server = server_on(port, without_alice);
  ASSERT_TRUE(display->wait_for_stdout("waiting for server: invalid username/password\n",
                                       Seconds(10)))
      << display->stdout_text() << display->stderr_text();
  server->kill(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0);
  server = server_on(port, with_alice);
  ASSERT_TRUE(wait_for_count(*display, "connected to", 2))
      << display->stdout_text() << display->stderr_text();
  EXPECT_TRUE(display->running());
  display->kill(SIGTERM);
  EXPECT_EQ(display->wait_exit(), 0);
}

}  // namespace
