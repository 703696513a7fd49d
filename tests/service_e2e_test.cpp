// The programs as an administrator runs them: the server's addresses and
// start line, a clean stop, --help and --version, and a display that waits
// for its server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "files.h"
#include "network.h"
#include "notify_socket.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"
#include "util/version.h"

namespace {

using TestSupport::binary_path;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::Connection;
using TestSupport::Seconds;
using TestSupport::TempDir;

// Both the text start_line() searches for and the beginning of the expected line. The trailing
// space lets the version follow directly.
const std::string kStartLine = "orderboard server ";

// True when this machine can bind the IPv6 loopback address (containers
// often have IPv6 switched off).
bool ipv6_loopback_available() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zero-initialised, so the port stays 0 and the kernel picks a free one: the probe can fail over
  // the address but not over a port already in use.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // bind() is reached only with a valid descriptor. Where the IPv6 family itself is missing,
  // socket() fails first and the answer is false as well.
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A connection to host (a numeric IPv4 or IPv6 address) and port, or none
// when it is refused.
std::unique_ptr<Connection> connect_to(const std::string& host, int port) {
  // One buffer large enough and aligned for either family. four and six are two views of the same
  // bytes, and length later tells connect() how many of them count.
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
    // A host name is a mistake in the test, not a refused connection. Both return null, so the
    // failure recorded here tells them apart.
    ADD_FAILURE() << "not a numeric address: " << host;
    return nullptr;
  }
  // ss_family shares its place with sin_family and sin6_family, so the socket gets the family of
  // whichever branch parsed the address.
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // No Connection owns the descriptor yet, so it has to be closed by hand on this path.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return nullptr;
  }
  // From here the descriptor is the Connection's to look after; this function no longer closes it.
  return std::make_unique<Connection>(Connection::Adopt{fd});
}

// The server program started with argument, accounts alice/secret (and
// bob/other when two are asked for); ready() once its start line is out.
class Server {
 public:
  // Blocks until the start line is out or the wait ends without it. A failed start is not reported
  // here: the test has to check ready() before using the server.
  explicit Server(const std::string& argument, int accounts = 1) {
    std::vector<std::pair<std::string, std::string>> list = {{"alice", "secret"}};
    if (accounts > 1) list.emplace_back("bob", "other");
    // The list becomes a credential file in dir_, and the server learns its path through the
    // environment, not the command line.
    credentials_ = TestSupport::write_credentials(dir_, list);
    ChildOptions options;
    options.argv = {binary_path("server"), argument};
    options.env = {{"ORDERBOARD_CREDENTIALS", credentials_}};
    process_ = std::make_unique<ChildProcess>(options);
    // This text is the end of the start line, newline included, so once it is seen start_line()
    // can't return half a line. It matches only with the web port off, which is how this class
    // starts the server.
    ready_ = process_->wait_for_stderr(" web off\n");
  }

  bool ready() const { return ready_; }
  ChildProcess& process() { return *process_; }
  // The line the server wrote when it started listening.
  std::string start_line() const {
    // Taken once, so that both searches below look at the same text even while the server goes on
    // writing.
    const std::string err = process_->stderr_text();
    const std::size_t at = err.find(kStartLine);
    // Cuts from the prefix up to the newline, which is left out. Empty when no start line was
    // written.
    return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
  }

 private:
  // Members are destroyed in reverse order, so process_ goes before the directory that holds its
  // credential file. Keep dir_ declared first.
  TempDir dir_;
  std::string credentials_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

bool logs_in(const std::string& host, int port) {
  // Null when the connection is refused. The test of c below then gives false without a login
  // attempt, so a closed port and a refused login look the same to the caller.
  auto c = connect_to(host, port);
  return c && c->login("UPDATER", "alice", "secret") == "OK|successful login";
}

// --- addresses and the start line ---------------------------------------------

struct AddressCase {
  // Becomes the end of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  std::string form;      // PORT stands for the port number
  bool needs_ipv6;
  std::string shown;     // in the start line, PORT again for the port
  bool reaches_ipv4;     // 127.0.0.1 gets through
  bool reaches_ipv6;     // ::1 gets through
};

std::string with_port(std::string text, int port) {
  // Replaces the first PORT and leaves a text without one as it is. With port 9000, "0PORT"
  // becomes "09000" and "[::]:PORT (IPv6 and IPv4)" becomes "[::]:9000 (IPv6 and IPv4)".
  const std::size_t at = text.find("PORT");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
  return text;
}

class ServerAddressEndToEnd : public testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressEndToEnd, ListensWhereTheArgumentSaysAndSaysSoInOneLine) {
  const AddressCase& c = GetParam();
  // Leaves the test at once, before a server is started that could not listen on the requested
  // address.
  if (c.needs_ipv6 && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  const int port = TestSupport::free_port();
  // Two accounts, because the expected line below says "2 accounts".
  Server server(with_port(c.form, port), 2);
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  EXPECT_EQ(server.start_line(), kStartLine + kOrderboardVersion + " listening on " +
                                     with_port(c.shown, port) +
                                     ", 2 accounts, store memory, nats off, web off");
  // Checked in both directions: a server told to use one address must also stay unreachable
  // through the other family.
  EXPECT_EQ(logs_in("127.0.0.1", port), c.reaches_ipv4);
  // The IPv4 case runs on machines without IPv6 too, where trying ::1 would say nothing about the
  // server.
  if (ipv6_loopback_available()) {
    EXPECT_EQ(logs_in("::1", port), c.reaches_ipv6);
  }
}

// The lambda names each instance after its case, giving names such as
// Forms/ServerAddressEndToEnd.ListensWhereTheArgumentSaysAndSaysSoInOneLine/Ipv4Address.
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
  // If the server read its credentials before checking the address, the error would be about this
  // path and the exact comparison below would fail.
  options.env = {{"ORDERBOARD_CREDENTIALS", "/nonexistent/credentials"}};
  ChildProcess server(options);
  // The exit is awaited before the output is read, so the comparisons see everything the server
  // wrote.
  EXPECT_EQ(server.wait_exit(), 1);
  // Compared whole, not searched: a second line, even a harmless warning, fails the test.
  EXPECT_EQ(server.stderr_text(), GetParam().error + "\n");
  EXPECT_EQ(server.stdout_text(), "");
}

// The hint that ends the message for a malformed address. The port range message goes without it.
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

// This address has a valid form, so it passes the check that stops the cases above and fails only
// at the bind. That is why a real credential file is written here.
TEST(ServerRefusedAddressEndToEnd, AnAddressThatIsNotLocalIsRefusedWhenListening) {
  TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  // 192.0.2.0/24 is reserved for documentation: no machine has it.
  ChildProcess server({binary_path("server"), "192.0.2.1:9000"},
                      {{"ORDERBOARD_CREDENTIALS", credentials}});
  EXPECT_EQ(server.wait_exit(), 1);
  // The end of the message is the system's own text for EADDRNOTAVAIL. The address is repeated as
  // it was given.
  EXPECT_EQ(server.stderr_text(),
            "Error: cannot listen on 192.0.2.1:9000: Cannot assign requested address\n");
}

// --- --help and --version -------------------------------------------------------

struct ProgramCase {
  // Used three ways: to find the binary, as the name in the --version line, and as the end of the
  // test's name.
  const char* program;  // in the build directory
  std::string usage;    // how --help begins
};

class ProgramOptionsEndToEnd : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramOptionsEndToEnd, HelpIsTheUsageOnStandardOutputWithStatusZero) {
  const std::string path = binary_path(GetParam().program);
  ChildProcess p({path, "--help"});
  EXPECT_EQ(p.wait_exit(), 0);
  // rfind() with position 0 can match only at the very beginning, so a result of 0 means "starts
  // with". The rest of the help text is left open.
  EXPECT_EQ(p.stdout_text().rfind(GetParam().usage, 0), 0u) << p.stdout_text();
  EXPECT_EQ(p.stderr_text(), "");
}

TEST_P(ProgramOptionsEndToEnd, VersionIsTheProjectVersion) {
  ChildProcess p({binary_path(GetParam().program), "--version"});
  EXPECT_EQ(p.wait_exit(), 0);
  // For the server this begins like its start line: "orderboard server ", then the version.
  EXPECT_EQ(p.stdout_text(),
            std::string("orderboard ") + GetParam().program + " " + kOrderboardVersion + "\n");
  EXPECT_EQ(p.stderr_text(), "");
}

// server, updater and display are expected to show the path they were run by, hence binary_path()
// in the usage. accounts and report show a fixed name. The display's text stops after [--log]
// because only the beginning is compared.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramOptionsEndToEnd,
    testing::Values(ProgramCase{"server", "Usage: " + binary_path("server") + " [ADDR:]PORT\n"},
                    ProgramCase{"updater", "Usage: " + binary_path("updater") + " <hostname> <port>\n"},
                    ProgramCase{"display", "Usage: " + binary_path("display") + " [--log]"},
                    ProgramCase{"accounts", "Usage:\n  accounts add "},
                    ProgramCase{"report", "Usage: report DATABASE [--from DATE] [--to DATE] [--station NAME] [--csv]\n"}),
    [](const testing::TestParamInfo<ProgramCase>& param_info) { return std::string(param_info.param.program); });

// --- stopping -------------------------------------------------------------------

struct StopCase {
  const char* name;
  int signal_number;
  // The signal as the server spells it in its stopping line.
  const char* signal_name;
};

class ServerStopEndToEnd : public testing::TestWithParam<StopCase> {};

TEST_P(ServerStopEndToEnd, ClosesEveryConnectionWithOneLineAndExitsZero) {
  TestSupport::ServerProcess server;
  ASSERT_TRUE(server.ready());
  // The baseline has to be taken before the first connection; the wait for three more threads
  // below counts from it.
  const int idle_threads = TestSupport::settled_thread_count(server);
  Connection updater(server.port());
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  // The client sends order id 1 and the server assigns its own, 1000. The display is therefore
  // told of 1000 both for the order and inside its item.
  ASSERT_EQ(updater.request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  // Connected after the order was created, so its first frame is the order that already exists,
  // not a change.
  Connection display(server.port());
  ASSERT_EQ(display.login("DISPLAY", "alice", "secret"), "OK|successful login");
  ASSERT_EQ(display.receive(), "DISP_ORDER|1000,NEW,1000:1:NEW:tea:1");
  Connection silent(server.port());  // connected, never logged in
  // Sent just before the stop and deliberately not read by the display yet. One item going to
  // IN_PROGRESS owes the display two frames: the item's change and the order's.
  ASSERT_EQ(updater.request("ITEM_UPDATE|1000|1|IN_PROGRESS"), "OK|successful item update");
  // The silent one is in once the server has accepted it: a thread each.
  ASSERT_TRUE(TestSupport::eventually([&] { return server.thread_count() >= idle_threads + 3; }))
      << server.thread_count() << " threads, " << idle_threads << " when idle";

  // Without the wait above, the silent connection might still be queued in the kernel, and the
  // server would count two connections instead of three.
  server.process().kill(GetParam().signal_number);
  EXPECT_EQ(server.process().wait_exit(), 0) << server.stderr_text();
  const std::string err = server.stderr_text();
  // The leading newline pins the text to the beginning of a line. The three connections are the
  // updater, the display and the silent one.
  EXPECT_NE(err.find(std::string("\nStopping on ") + GetParam().signal_name +
                     ": closing 3 connections\n"),
            std::string::npos)
      << err;
  // The display hears the changes it was owed, then why the server closed.
  std::vector<std::string> rest;
  // Reads until no frame comes any more. Heartbeats depend on timing, so they are dropped and the
  // remaining frames can be compared exactly.
  for (auto frame = display.receive(); frame; frame = display.receive()) {
    if (*frame != "DISP_HEARTBEAT") rest.push_back(*frame);
  }
  // The order matters: pending changes first, the reason last. A server that closed without
  // sending what was queued would leave out the first two.
  EXPECT_EQ(rest, (std::vector<std::string>{"DISP_ITEM_UPDATE|1000|1|IN_PROGRESS",
                                            "DISP_ORDER_UPDATE|1000|IN_PROGRESS",
                                            "ERROR|server stopping"}));
  EXPECT_TRUE(display.peer_closed());
  EXPECT_TRUE(updater.peer_closed());
  EXPECT_TRUE(silent.peer_closed());
  // The listening socket is gone as well, so a new connection to the same port is refused.
  EXPECT_EQ(connect_to("127.0.0.1", server.port()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerStopEndToEnd,
                         testing::Values(StopCase{"Term", SIGTERM, "SIGTERM"},
                                         StopCase{"Interrupt", SIGINT, "SIGINT"}),
                         [](const testing::TestParamInfo<StopCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// --- the service manager's notices (a unit of Type=notify) -------------------

// The server as systemd starts it, with NOTIFY_SOCKET set.
std::unique_ptr<ChildProcess> notifying_server(const std::string& notify_path, int port,
                                               const std::string& credentials,
                                               const std::string& web = "") {
  // Returns without waiting for the start. The tests using it wait for a notice, a warning or the
  // exit, whichever they are about.
  ChildOptions options;
  options.argv = {binary_path("server"), "127.0.0.1:" + std::to_string(port)};
  options.env = {{"ORDERBOARD_CREDENTIALS", credentials}, {"NOTIFY_SOCKET", notify_path}};
  // With an empty web argument the variable is left out altogether, not set to an empty value.
  if (!web.empty()) options.env.emplace_back("ORDERBOARD_HTTP", web);
  return std::make_unique<ChildProcess>(options);
}

TEST(ServiceNotifyEndToEnd, ReadyOnceBothPortsListenStoppingAtTheStop) {
  TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  // Exists before the server starts, so the first notice has somewhere to arrive.
  TestSupport::NotifySocket systemd;
  const int port = TestSupport::free_port();
  // free_port() reserves nothing, so two calls may give the same number. Drawing again until they
  // differ keeps the server from colliding with itself.
  int web = TestSupport::free_port();
  while (web == port) web = TestSupport::free_port();
  auto server = notifying_server(systemd.path(), port, credentials, "127.0.0.1:" + std::to_string(web));
  ASSERT_EQ(systemd.receive(), std::optional<std::string>("READY=1")) << server->stderr_text();
  // At that moment, not a moment later: both ports take connections.
  EXPECT_NE(connect_to("127.0.0.1", port), nullptr);
  // The notice has to come after the second listen too. A server announcing itself between the two
  // would fail here.
  EXPECT_NE(connect_to("127.0.0.1", web), nullptr);
  // Nothing more while it serves.
  EXPECT_EQ(systemd.receive(Seconds(1)), std::nullopt);
  server->kill(SIGTERM);
  EXPECT_EQ(systemd.receive(), std::optional<std::string>("STOPPING=1"));
  EXPECT_EQ(server->wait_exit(), 0);
  // No waiting is needed: the process has ended, so whatever it sent has already been delivered.
  EXPECT_EQ(systemd.receive(Seconds(0)), std::nullopt);
}

TEST(ServiceNotifyEndToEnd, NoReadyFromAServerThatCannotListen) {
  TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  // Holds its port for the whole test, so a server told to use that port can't listen on it.
  TestSupport::LoopbackListener taken;
  struct Case {
    const char* name;
    bool order_port_taken;  // else the web port is
  };
  // Both ports are tried in turn because READY=1 depends on both. In the second case the order
  // port is free and only the web port fails.
  for (const Case& c : {Case{"order port", true}, Case{"web port", false}}) {
    SCOPED_TRACE(c.name);
    TestSupport::NotifySocket systemd;
    const int free = TestSupport::free_port();
    auto server = c.order_port_taken
                      ? notifying_server(systemd.path(), taken.port(), credentials)
                      : notifying_server(systemd.path(), free, credentials,
                                         "127.0.0.1:" + taken.port_text());
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_NE(server->stderr_text().find("Address already in use"), std::string::npos)
        << server->stderr_text();
    // A new socket is made for each case and the server has exited, so an immediate look is enough
    // to show that nothing was sent.
    EXPECT_EQ(systemd.receive(Seconds(0)), std::nullopt);
  }
}

TEST(ServiceNotifyEndToEnd, AManagerThatIsNotThereCostsAWarningNotTheServer) {
  TempDir dir;
  const std::string credentials = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  const int port = TestSupport::free_port();
  // A path in the test's own directory where no socket was created, so sending the notice fails.
  auto server = notifying_server(dir.file("nobody-listens"), port, credentials);
  ASSERT_TRUE(server->wait_for_stderr("Warning: cannot tell the service manager READY=1: "))
      << server->stderr_text();
  // No further wait is needed before connecting: READY=1 is attempted once the ports listen, so
  // its warning means the server can be reached.
  Connection updater(port);
  EXPECT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  server->kill(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  // The stop fails to notify in the same way, and the exit status above is still 0.
  EXPECT_NE(server->stderr_text().find("Warning: cannot tell the service manager STOPPING=1: "),
            std::string::npos)
      << server->stderr_text();
}

// --- the display waiting for its server ---------------------------------------

std::unique_ptr<ChildProcess> log_display(int port) {
  ChildOptions options;
  options.argv = {binary_path("display"), "127.0.0.1", std::to_string(port)};
  // User name and password, one line each, handed over at the start. The display has them before
  // there is a server to log in to and must keep them for later tries.
  options.stdin_text = "alice\nsecret\n";
  return std::make_unique<ChildProcess>(options);
}

// Takes a fixed port so that a test can stop one server and start the next where the display is
// still looking.
std::unique_ptr<ChildProcess> server_on(int port, const std::string& credentials) {
  ChildOptions options;
  options.argv = {binary_path("server"), "127.0.0.1:" + std::to_string(port)};
  options.env = {{"ORDERBOARD_CREDENTIALS", credentials}};
  auto server = std::make_unique<ChildProcess>(options);
  // EXPECT and not ASSERT: googletest's ASSERT macros return without a value, which does not
  // compile in a function that returns one.
  EXPECT_TRUE(server->wait_for_stderr(" web off\n")) << server->stderr_text();
  return server;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// True once the child's standard output holds part n times (within 10 s).
bool wait_for_count(ChildProcess& child, const std::string& part, std::size_t n) {
  // 500 rounds of 20 ms make up the 10 s. At least n is enough, since the output only grows and
  // another match may appear between two looks.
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
  // The server starts only after this line, which proves that the display has already failed at
  // least once.
  ASSERT_TRUE(display->wait_for_stdout(refused)) << display->stderr_text();

  TempDir dir;
  auto server = server_on(port, TestSupport::write_credentials(dir, {{"alice", "secret"}}));
  // The display connects at its own next try, not when the server comes up, so this wait is given
  // a longer limit.
  ASSERT_TRUE(display->wait_for_stdout("connected to 127.0.0.1:" + std::to_string(port), Seconds(10)))
      << display->stdout_text() << display->stderr_text();
  // One line for the whole wait, however many tries it took.
  EXPECT_EQ(count(display->stdout_text(), "waiting for server"), 1u) << display->stdout_text();
  Connection updater(port);
  ASSERT_EQ(updater.login("UPDATER", "alice", "secret"), "OK|successful login");
  ASSERT_EQ(updater.request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  // The frame's item 1000:1:NEW:tea:1 as the display writes it for people: item 1, tea, quantity
  // 1, status NEW.
  EXPECT_TRUE(display->wait_for_stdout("order 1000 NEW: 1 tea x1 NEW"));
  display->kill(SIGTERM);
  EXPECT_EQ(display->wait_exit(), 0);
}

TEST(DisplayWaitEndToEnd, KeepsTryingWhenTheServerComesBackWithoutItsAccount) {
  const int port = TestSupport::free_port();
  TempDir dir;
  const std::string with_alice = TestSupport::write_credentials(dir, {{"alice", "secret"}});
  // A second file beside the first, not a replacement: the last server in this test starts from
  // alice's file again.
  const std::string without_alice =
      TestSupport::write_file(dir, "others", "bob:" + TestSupport::hash_password("other") + "\n");
  auto server = server_on(port, with_alice);
  auto display = log_display(port);
  ASSERT_TRUE(display->wait_for_stdout("connected to")) << display->stderr_text();

  server->kill(SIGTERM);
  // The old server has to be gone before the next one starts, because both use the same port.
  ASSERT_EQ(server->wait_exit(), 0);
  ASSERT_TRUE(display->wait_for_stdout("connection lost; reconnecting"));
  server = server_on(port, without_alice);
  // The server is up but refuses the login. After a session that worked, the display treats this
  // as one more reason to wait and does not end.
  ASSERT_TRUE(display->wait_for_stdout("waiting for server: invalid username/password\n",
                                       Seconds(10)))
      << display->stdout_text() << display->stderr_text();
  server->kill(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0);
  server = server_on(port, with_alice);
  // The line from the first connection is still in the output, so only a second one proves the
  // reconnection.
  ASSERT_TRUE(wait_for_count(*display, "connected to", 2))
      << display->stdout_text() << display->stderr_text();
  EXPECT_TRUE(display->running());
  display->kill(SIGTERM);
  EXPECT_EQ(display->wait_exit(), 0);
}

}  // namespace

// --- roles, the credential file's modes, reload -----------------------------

namespace roles {

using TestSupport::ServerProcess;

// A credential file line with a modes field ("" for none).
std::string entry(const std::string& user, const std::string& password,
                  const std::string& modes = "") {
  // entry("kiosk", "pw", "display") gives "kiosk:HASH:display", and without modes "kiosk:HASH"
  // with no colon at the end.
  return user + ":" + TestSupport::hash_password(password) + (modes.empty() ? "" : ":" + modes) +
         "\n";
}

// A server whose credential file is content (replacing the support's own).
class FileServer {
 public:
  // env carries further settings such as ORDERBOARD_HTTP; the credential path is added to it. As
  // with a plain server, the test must check ready() itself.
  explicit FileServer(const std::string& content,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
    path_ = TestSupport::write_file(dir_, "credentials", content);
    ChildOptions options;
    port_ = TestSupport::free_port();
    options.argv = {binary_path("server"), "127.0.0.1:" + std::to_string(port_)};
    options.env = std::move(env);
    options.env.emplace_back("ORDERBOARD_CREDENTIALS", path_);
    process_ = std::make_unique<ChildProcess>(options);
    // Waits for the middle of the start line, not its end, because the end differs when env turns
    // the web port on. What follows on the line may not be out yet when this returns.
    ready_ = process_->wait_for_stderr(" listening on ");
  }
  // The body runs before the members are destroyed, so the server has ended while its credential
  // file still exists.
  ~FileServer() {
    process_->kill(SIGTERM);
    process_->wait_exit();
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& path() const { return path_; }
  ChildProcess& process() { return *process_; }
  // Writes content as the new file (a rename, as the accounts program
  // does), sends SIGHUP and waits for the reload's line; returns it.
  std::string reload(const std::string& content, mode_t mode = 0600) {
    // What was there before the signal. The searches below start after it, so an earlier reload's
    // line is not taken for this one's.
    const std::string before = process_->stderr_text();
    // Written in the same directory as the file it replaces, since rename() works only within one
    // file system. It replaces the name in one step, so the server finds either the old file or
    // the complete new one.
    const std::string fresh = TestSupport::write_file(dir_, "credentials.new", content, mode);
    EXPECT_EQ(::rename(fresh.c_str(), path_.c_str()), 0);
    process_->kill(SIGHUP);
    // Waits for either outcome, success or refusal, so that a refused reload is returned as
    // quickly as an accepted one.
    const bool reported = TestSupport::eventually([&] {
      const std::string now = process_->stderr_text();
      return now.size() > before.size() &&
             (now.find("Reloaded ", before.size()) != std::string::npos ||
              now.find("Error: reload", before.size()) != std::string::npos);
    });
    EXPECT_TRUE(reported) << process_->stderr_text();
    const std::string added = process_->stderr_text().substr(before.size());
    // Skips lines that other events added since the signal and starts at the report. If none came,
    // the result is empty, and the failure has been recorded above.
    const std::size_t at = added.find(added.find("Reloaded ") != std::string::npos ? "Reloaded "
                                                                                    : "Error: reload");
    return at == std::string::npos ? "" : added.substr(at, added.find('\n', at) - at);
  }

 private:
  TempDir dir_;
  std::string path_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

std::optional<std::string> login(int port, const std::string& mode, const std::string& user,
                                 const std::string& password, std::unique_ptr<Connection>* kept) {
  auto c = std::make_unique<Connection>(port);
  auto reply = c->login(mode, user, password);
  // Handed over even after a refusal, so that the caller can check that the server closed it. With
  // a null kept the connection ends when this function returns.
  if (kept != nullptr) *kept = std::move(c);
  return reply;
}

const std::string kOk = "OK|successful login";
// The one answer for a wrong password, an unknown user and a missing right alike. The client can't
// tell which it was; the server's log can.
const std::string kRefused = "ERROR|invalid username/password";

struct RoleCase {
  const char* name;
  std::string user;
  // As the protocol spells it, in capitals. The credential file uses small letters for the same
  // modes.
  std::string mode;
  bool accepted;
};

class RolesEndToEnd : public testing::TestWithParam<RoleCase> {};

TEST_P(RolesEndToEnd, AModeTheAccountLacksIsRefusedLikeAWrongPasswordAndAudited) {
  // Every account has the same password and the test sends it correctly, so a refusal can only
  // come from the modes.
  FileServer server(entry("both", "pw") + entry("kiosk", "pw", "display") +
                    entry("till", "pw", "updater") + entry("two", "pw", "display,updater"));
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const RoleCase& c = GetParam();
  std::unique_ptr<Connection> connection;
  EXPECT_EQ(login(server.port(), c.mode, c.user, "pw", &connection), c.accepted ? kOk : kRefused);
  // For kiosk as UPDATER this is "login refused: no right to UPDATER: user kiosk, mode UPDATER".
  // The log gives the reason that the reply keeps back.
  const std::string audit = std::string(c.accepted ? "login accepted: " : "login refused: no right to " + c.mode + ": ") +
                            "user " + c.user + ", mode " + c.mode;
  EXPECT_TRUE(server.process().wait_for_stderr(audit)) << server.process().stderr_text();
  if (!c.accepted) {
    EXPECT_TRUE(connection->peer_closed());
  }
}

// Each of the four accounts is tried in both modes. An account without a modes field has both
// rights, just like one that names both.
INSTANTIATE_TEST_SUITE_P(
    Accounts, RolesEndToEnd,
    testing::Values(RoleCase{"NoFieldUpdater", "both", "UPDATER", true},
                    RoleCase{"NoFieldDisplay", "both", "DISPLAY", true},
                    RoleCase{"DisplayOnlyAsDisplay", "kiosk", "DISPLAY", true},
                    RoleCase{"DisplayOnlyAsUpdater", "kiosk", "UPDATER", false},
                    RoleCase{"UpdaterOnlyAsUpdater", "till", "UPDATER", true},
                    RoleCase{"UpdaterOnlyAsDisplay", "till", "DISPLAY", false},
                    RoleCase{"BothNamedAsUpdater", "two", "UPDATER", true},
                    RoleCase{"BothNamedAsDisplay", "two", "DISPLAY", true}),
    [](const testing::TestParamInfo<RoleCase>& param_info) {
      return std::string(param_info.param.name);
    });

// Over HTTP every login changes orders: only accounts with the updater's
// right get in, and the refusal reads like a wrong password.
TEST(RolesEndToEnd, OverHttpADisplayOnlyAccountCannotChangeOrders) {
  // Two ports that were free a moment ago may be taken meanwhile (or be the
  // same): a few tries.
  int http_port = 0;
  // A pointer, so that a failed try can be replaced by a new server with newly drawn ports.
  std::unique_ptr<FileServer> started;
  // Ends with the first server that is ready, or after three tries. If none was, the assertion
  // below shows what the last one wrote.
  for (int attempt = 0; attempt < 3 && !(started && started->ready()); ++attempt) {
    http_port = TestSupport::free_port();
    started = std::make_unique<FileServer>(
        entry("kiosk", "pw", "display") + entry("chef", "pw"),
        std::vector<std::pair<std::string, std::string>>{
            {"ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port)}});
  }
  FileServer& server = *started;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  // ready() speaks only for the order port here. The web address stands at the end of the start
  // line and has to be seen before a request is sent.
  ASSERT_TRUE(server.process().wait_for_stderr(" web http://")) << server.process().stderr_text();
  const std::string order = R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})";
  // Both requests carry the same password and the same order, so the different results come from
  // the user alone.
  auto post = [&](const std::string& user) {
    return TestSupport::http_request(
        http_port, "POST", "/api/orders",
        {{"Authorization", TestSupport::basic_authorization(user, "pw")},
         {"Content-Type", "application/json"}},
        order);
  };
  const auto kiosk = post("kiosk");
  // Empty when there was no response. Checked before the result is dereferenced.
  ASSERT_TRUE(kiosk);
  // 401, as for a wrong password, so that the status does not reveal that the account exists.
  EXPECT_EQ(kiosk->status, 401) << kiosk->body;
  EXPECT_NE(kiosk->body.find("invalid username/password"), std::string::npos) << kiosk->body;
  // HTTP has no login mode of its own; the log names the updater's right, which is the one that
  // was looked for.
  EXPECT_TRUE(server.process().wait_for_stderr("login refused: no right to UPDATER: user kiosk"))
      << server.process().stderr_text();
  const auto chef = post("chef");
  ASSERT_TRUE(chef);
  EXPECT_EQ(chef->status, 201) << chef->body;
}

struct FileModeCase {
  const char* name;
  mode_t mode;
  bool served;
  std::string diagnostic;  // after the path: the line's rest ("" for none)
};

class CredentialModeEndToEnd : public testing::TestWithParam<FileModeCase> {};

TEST_P(CredentialModeEndToEnd, WritableByOthersIsRefusedReadableIsWarnedAbout) {
  TempDir dir;
  // The mode is set when the file is written, before the server starts, because it is examined at
  // the start.
  const std::string path = TestSupport::write_file(dir, "credentials", entry("alice", "secret"),
                                                   GetParam().mode);
  ChildOptions options;
  options.argv = {binary_path("server"), "127.0.0.1:" + std::to_string(TestSupport::free_port())};
  options.env = {{"ORDERBOARD_CREDENTIALS", path}};
  ChildProcess server(options);
  if (!GetParam().served) {
    EXPECT_EQ(server.wait_exit(), 1);
    // Nothing else may be printed: for 0620 the line is "Error: ", the path and ": writable by
    // others".
    EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()),
              "Error: " + path + GetParam().diagnostic + "\n");
    return;
  }
  ASSERT_TRUE(server.wait_for_stderr(" web off\n")) << server.stderr_text();
  const std::string err = TestSupport::without_start_notes(server.stderr_text());
  // A served file gives either silence or exactly one warning. Reading is tolerated because the
  // owner may have reasons for it; the start goes on all the same.
  EXPECT_EQ(err, GetParam().diagnostic.empty() ? "" : "Warning: " + path + GetParam().diagnostic + "\n");
  server.kill(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

// Begins with a space because it is appended directly to the path, just as the refusal begins with
// its colon.
const std::string kReadable =
    " can be read by group or others; password hashes can be attacked offline";

// Either the group's or the others' bit is enough for each result. 0666 sets the read and write
// bits together: the refusal wins and no warning is added.
INSTANTIATE_TEST_SUITE_P(
    Modes, CredentialModeEndToEnd,
    testing::Values(FileModeCase{"OwnerOnly", 0600, true, ""},
                    FileModeCase{"OwnerReadOnly", 0400, true, ""},
                    FileModeCase{"GroupReads", 0640, true, kReadable},
                    FileModeCase{"OthersRead", 0604, true, kReadable},
                    FileModeCase{"GroupWrites", 0620, false, ": writable by others"},
                    FileModeCase{"OthersWrite", 0602, false, ": writable by others"},
                    FileModeCase{"Everyone", 0666, false, ": writable by others"}),
    [](const testing::TestParamInfo<FileModeCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(ReloadEndToEnd, AddsRemovesAndChangesAccountsAndClosesOnlyTheAffectedSessions) {
  FileServer server(entry("alice", "secret") + entry("bob", "other") + entry("carol", "third"));
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  std::unique_ptr<Connection> alice, bob, carol;
  ASSERT_EQ(login(server.port(), "DISPLAY", "alice", "secret", &alice), kOk);
  ASSERT_EQ(login(server.port(), "UPDATER", "bob", "other", &bob), kOk);
  ASSERT_EQ(login(server.port(), "DISPLAY", "carol", "third", &carol), kOk);
  // Refused before the reload, so that dave's later success can only come from the new file.
  ASSERT_EQ(login(server.port(), "DISPLAY", "dave", "fourth", nullptr), kRefused);

  // alice's line stays as it was; bob goes; carol gets a new password;
  // dave comes.
  const std::string file = server.process().stderr_text();
  // alice's line is copied from the file and not built by entry() again, so her entry stays the
  // same byte for byte, whatever hashing the password a second time would give.
  std::string alice_line;
  {
    std::ifstream in(server.path());
    std::getline(in, alice_line);
  }
  // The three accounts are alice, carol and dave. The updater closed is bob's, whose account is
  // gone; the display is carol's, whose hash changed. alice's display does not appear in the
  // count.
  EXPECT_EQ(server.reload(alice_line + "\n" + entry("carol", "changed") + entry("dave", "fourth")),
            "Reloaded " + server.path() + ": 3 accounts, 1 updater, 1 display closed");

  EXPECT_TRUE(bob->peer_closed());
  std::vector<std::string> carol_frames;
  // There are no orders yet, so apart from heartbeats the reason for closing is the only frame
  // carol can get.
  for (auto frame = carol->receive(); frame; frame = carol->receive()) {
    if (*frame != "DISP_HEARTBEAT") carol_frames.push_back(*frame);
  }
  EXPECT_EQ(carol_frames, std::vector<std::string>{"ERROR|account changed"});
  EXPECT_TRUE(carol->peer_closed());

  // Kept open, because dave creates the order below that alice's display must hear of.
  std::unique_ptr<Connection> dave;
  ASSERT_EQ(login(server.port(), "UPDATER", "dave", "fourth", &dave), kOk);
  EXPECT_EQ(login(server.port(), "UPDATER", "bob", "other", nullptr), kRefused);
  // The old password has to stop working, not merely the new one start to.
  EXPECT_EQ(login(server.port(), "DISPLAY", "carol", "third", nullptr), kRefused);
  EXPECT_EQ(login(server.port(), "DISPLAY", "carol", "changed", nullptr), kOk);
  // alice's display goes on and gets what dave does.
  ASSERT_EQ(dave->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  std::optional<std::string> change;
  // Skips heartbeats and stops at the first other frame. If none arrives, change is empty and the
  // comparison below fails instead of looping on.
  do {
    change = alice->receive();
  } while (change && *change == "DISP_HEARTBEAT");
  EXPECT_EQ(change, "DISP_ORDER|1000,NEW,1000:1:NEW:tea:1");
  EXPECT_TRUE(server.process().running());
}

TEST(ReloadEndToEnd, ModesTakenAwayCloseTheSessionThatUsedThem) {
  FileServer server(entry("alice", "secret") + entry("bob", "other"));
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  std::unique_ptr<Connection> updater, display;
  ASSERT_EQ(login(server.port(), "UPDATER", "alice", "secret", &updater), kOk);
  ASSERT_EQ(login(server.port(), "DISPLAY", "bob", "other", &display), kOk);
  std::string lines[2];
  {
    std::ifstream in(server.path());
    std::getline(in, lines[0]);
    std::getline(in, lines[1]);
  }
  // alice's line keeps its hash and gains a field, so the modes are the only difference. The
  // report names updaters alone, since no display was closed.
  EXPECT_EQ(server.reload(lines[0] + ":display\n" + lines[1] + "\n"),
            "Reloaded " + server.path() + ": 2 accounts, 1 updater closed");
  EXPECT_TRUE(updater->peer_closed());
  // Same account, same password: the updater's login is now refused while the display's below
  // still works.
  EXPECT_EQ(login(server.port(), "UPDATER", "alice", "secret", nullptr), kRefused);
  EXPECT_EQ(login(server.port(), "DISPLAY", "alice", "secret", nullptr), kOk);
  // Proving that nothing happens takes a wait. bob's entry did not change, so his session must
  // still be open after half a second.
  EXPECT_FALSE(display->peer_closed(Seconds(0.5)));
}

struct FailedReload {
  const char* name;
  // What the new file holds. None of the cases includes alice, so her continued access shows that
  // the old accounts are in force.
  std::string content;
  mode_t mode;
  std::string reason;  // after the path
};

class FailedReloadEndToEnd : public testing::TestWithParam<FailedReload> {};

TEST_P(FailedReloadEndToEnd, LeavesTheOldAccountsWithOneErrorLine) {
  FileServer server(entry("alice", "secret"));
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  std::unique_ptr<Connection> session;
  ASSERT_EQ(login(server.port(), "UPDATER", "alice", "secret", &session), kOk);
  // reload() returns the report without its newline, so the reason is the last thing on the line.
  EXPECT_EQ(server.reload(GetParam().content, GetParam().mode),
            "Error: reload refused, the accounts stay as they were: " + server.path() +
                GetParam().reason);
  // The session opened before the reload is still there and may still change orders.
  EXPECT_EQ(session->request("ORDER_NEW|1,NEW,1:1:NEW:tea:1"), "OK|Created order id 1000");
  EXPECT_EQ(login(server.port(), "UPDATER", "alice", "secret", nullptr), kOk);
  // bob has a valid line in some of these files. Letting him in would mean that a refused file had
  // been applied in part.
  EXPECT_EQ(login(server.port(), "UPDATER", "bob", "other", nullptr), kRefused);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FailedReloadEndToEnd,
    testing::Values(
        FailedReload{"Malformed", "bob:" + TestSupport::hash_password("other") + "\nnonsense\n", 0600,
                     ":2: expected username:hash"},
        FailedReload{"Empty", "", 0600, ": no accounts"},
        FailedReload{"UnknownMode", entry("bob", "other", "admin"), 0600,
                     ":1: invalid modes for user bob (use updater, display or updater,display)"},
        FailedReload{"WritableByOthers", entry("bob", "other"), 0666, ": writable by others"}),
    [](const testing::TestParamInfo<FailedReload>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace roles

// --- the accounts program -----------------------------------------------------

namespace accounts {

struct AccountsRun {
  int status;
  std::string err;
};

AccountsRun accounts_run(const std::vector<std::string>& args, const std::string& password = "pw") {
  ChildOptions options;
  options.argv = {binary_path("accounts")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Put on standard input for every command, so that callers need not distinguish those that ask
  // for a password.
  options.stdin_text = password + "\n";
  ChildProcess p(options);
  const int status = p.wait_exit(Seconds(60));
  return {status, p.stderr_text()};
}

// The user names of the file's entries, sorted.
std::vector<std::string> users_in(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> users;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and comments are passed over, and the name is what stands before the first
    // colon. A file that can't be opened gives an empty list.
    if (!line.empty() && line[0] != '#') users.push_back(line.substr(0, line.find(':')));
  }
  std::sort(users.begin(), users.end());
  return users;
}

std::vector<std::string> names(const std::string& prefix, int from, int to) {
  std::vector<std::string> result;
  // to is not included: names("new", 0, 20) runs from new100 to new119. Adding 100 keeps the
  // numbers three digits long, so the list is already in the sorted order that users_in() returns.
  for (int i = from; i < to; ++i) result.push_back(prefix + std::to_string(100 + i));
  return result;
}

// Runs every argument list as its own accounts process at once; true when
// all of them ended with status 0.
bool run_at_once(const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const auto& args : runs) {
    ChildOptions options;
    options.argv = {binary_path("accounts")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdin_text = "pw\n";
    // All processes are started in this loop and awaited in the next. Waiting here would run them
    // one after another and test nothing about concurrency.
    children.push_back(std::make_unique<ChildProcess>(options));
  }
  bool all = true;
  for (auto& child : children) {
    const int status = child->wait_exit(Seconds(120));
    // EXPECT lets the loop go on, so every child is awaited and each failure is shown with its own
    // error text.
    EXPECT_EQ(status, 0) << child->stderr_text();
    all = all && status == 0;
  }
  return all;
}

TEST(AccountsConcurrencyEndToEnd, ConcurrentAddsAndRemovesLoseNoChange) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  const std::vector<std::string> removed = names("old", 0, 10);
  // One at a time, so that the ten accounts to be removed are certainly there before the race
  // begins.
  for (const auto& user : removed) ASSERT_EQ(accounts_run({"add", path, user}).status, 0);

  const std::vector<std::string> added = names("new", 0, 20);
  std::vector<std::vector<std::string>> runs;
  for (const auto& user : added) runs.push_back({"add", path, user});
  for (const auto& user : removed) runs.push_back({"remove", path, user});
  // Thirty processes change one file: twenty adds and ten removes. If two of them read the same
  // old contents and both wrote, a new name would be missing or an old one would still be there.
  ASSERT_TRUE(run_at_once(runs));
  EXPECT_EQ(users_in(path), added);
  // The names alone don't show damage elsewhere in the entries; the program's own check has to
  // accept the file too.
  EXPECT_EQ(accounts_run({"check", path}).status, 0);
  // Nothing left behind beside the file: no temporary file, no lock file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"credentials"});
}

TEST(AccountsFileEndToEnd, ThroughASymlinkTheTargetIsReplacedAndTheLinkStays) {
  // Link and target are in different directories, so a file left beside the link can be told from
  // one beside the target.
  TempDir real, links;
  const std::string target = real.file("credentials");
  ASSERT_EQ(accounts_run({"add", target, "alice"}).status, 0);
  // A mode set by hand, so that the check at the end shows it was carried over to the replaced
  // file.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const std::string link = links.file("credentials");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // Both commands that rewrite the file go through the link, an add and then a remove.
  ASSERT_EQ(accounts_run({"add", link, "bob"}).status, 0);
  ASSERT_EQ(accounts_run({"remove", link, "alice"}).status, 0);
  struct stat link_info {}, after {};
  // lstat() describes the link itself, where stat() would follow it. A rename onto the link's own
  // name would have left a regular file here.
  ASSERT_EQ(::lstat(link.c_str(), &link_info), 0);
  EXPECT_TRUE(S_ISLNK(link_info.st_mode));
  EXPECT_EQ(users_in(target), std::vector<std::string>{"bob"});
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // The mask drops the file type from st_mode and keeps the permission bits together with
  // set-user-ID, set-group-ID and sticky.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(links.entries(), std::vector<std::string>{"credentials"});
}

TEST(AccountsFileEndToEnd, ModesAreWrittenKeptOnAPasswordChangeAndChecked) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  ASSERT_EQ(accounts_run({"add", "--modes", "display", path, "kiosk"}).status, 0);
  // Adding an existing user replaces the password. Without --modes the field that is already there
  // must be kept.
  ASSERT_EQ(accounts_run({"add", path, "kiosk"}, "new").status, 0);  // new password only
  ASSERT_EQ(accounts_run({"add", path, "chef"}).status, 0);
  std::ifstream in(path);
  std::string kiosk, chef;
  // kiosk is still the first line after its password change, and chef, added later, is the second.
  std::getline(in, kiosk);
  std::getline(in, chef);
  // From the last colon on: "kiosk:HASH:display" gives ":display". A lost field would leave the
  // hash here instead.
  EXPECT_EQ(kiosk.substr(kiosk.rfind(':')), ":display") << kiosk;
  // A single colon separates name and hash, so chef has no modes field at all, not an empty one.
  EXPECT_EQ(std::count(chef.begin(), chef.end(), ':'), 1) << chef;
  const AccountsRun refused = accounts_run({"add", "--modes", "admin", path, "root"});
  EXPECT_EQ(refused.status, 6);
  EXPECT_EQ(refused.err, "accounts: modes must be updater, display or updater,display\n");
  // The refused command must leave the file alone: root is not in it and the two earlier accounts
  // still are.
  EXPECT_EQ(users_in(path), (std::vector<std::string>{"chef", "kiosk"}));
}

}  // namespace accounts
