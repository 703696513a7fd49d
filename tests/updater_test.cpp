// The updater program end to end: standard input from a pipe or a
// pseudo-terminal, the real server or a scripted stand-in on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "exceptions.h"
#include "io/framing.h"
#include "io/unique_fd.h"
#include "test_support.h"

namespace {

using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::Connection;
using TestSupport::Seconds;
using TestSupport::ServerProcess;

const std::string kLogin = "alice\nsecret\n";
const std::string kPrompts = "username: password: ";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run_updater(const std::vector<std::string>& args, const std::string& input) {
  ChildOptions options;
  options.argv.push_back(TestSupport::binary_path("updater"));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_text = input;
  ChildProcess child(options);
  Outcome result;
  result.status = child.wait_exit(Seconds(20));
  result.out = child.stdout_text();
  result.err = child.stderr_text();
  return result;
}

// A server of its own for every test, so order ids start at 1000.
class UpdaterSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()); }

  Outcome session(const std::string& input) {
    return run_updater({"127.0.0.1", server.port_text()}, input);
  }

  // The frames a display gets right after its login: the snapshot of the
  // open orders, up to the first heartbeat.
  std::vector<std::string> display_snapshot() {
    Connection display(server.port());
    EXPECT_EQ(display.login("DISPLAY", "alice", "secret"),
              std::optional<std::string>("OK|successful login"));
    std::vector<std::string> orders;
    for (int i = 0; i < 100; ++i) {
      std::optional<std::string> frame = display.receive(Seconds(5));
      if (!frame || *frame == "DISP_HEARTBEAT") break;
      orders.push_back(*frame);
    }
    return orders;
  }

  ServerProcess server;
};

TEST_F(UpdaterSession, ScriptedSessionWritesExactlyThePromptsAndAnswers) {
  Outcome result = session(kLogin +
                           "order_new\n2\n10\ngreen tea\n2\n 11\n rice ball \n 3\n"
                           "item_update\n1000\n10\nIN_PROGRESS\n"
                           "item_update\n5\n1\nNEW\n"
                           "QUIT\n"
                           "order_new 3\n"
                           "quit\n");
  EXPECT_EQ(result.out, kPrompts +
                            "> Success: Created order id 1000\n"
                            "> Success: successful item update\n"
                            "> Failure: No order with id 5\n"
                            "> TODO: handle QUIT command\n"
                            "> TODO: handle order_new 3 command\n"
                            "> ");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // Both items arrived in typed order, the description with its blanks.
  EXPECT_EQ(display_snapshot(),
            std::vector<std::string>{"DISP_ORDER|1000,IN_PROGRESS,1000:10:IN_PROGRESS:green tea:2;"
                                     "1000:11:NEW: rice ball :3"});
}

struct FailingInput {
  const char* name;
  std::string input;  // all of standard input, credentials included
  std::string out;
  std::string err;
};

TEST_F(UpdaterSession, FailingInputEndsWithItsErrorLineAndStatusOne) {
  const std::string at_prompt = kPrompts + "> ";
  const std::vector<FailingInput> cases = {
      {"count zero", kLogin + "order_new\n0\n", at_prompt,
       "Error: order must have at least one item\n"},
      {"blank after a number", kLogin + "order_new\n5 \n", at_prompt,
       "Error: trailing characters after integer value\n"},
      {"carriage return after a number", kLogin + "item_update\n1000\r\n", at_prompt,
       "Error: trailing characters after integer value\n"},
      {"word for a number", kLogin + "order_new\nfive\n", at_prompt, "Error: stoi\n"},
      {"number beyond int", kLogin + "order_update\n99999999999\n", at_prompt, "Error: stoi\n"},
      {"end of input inside the fields", kLogin + "order_new\n1\n10\n", at_prompt, "Error: stoi\n"},
      {"lower-case status", kLogin + "item_update\n5\n1\ndone\n", at_prompt,
       "Error: could not read length\n"},
      {"quantity the server refuses", kLogin + "order_new\n1\n10\ntea\n0\n", at_prompt,
       "Error: could not read length\n"},
      {"wrong password", "alice\nwrong\norder_new\n", kPrompts,
       "Error: invalid username/password\n"},
      {"end of input before the password", "alice\n", kPrompts,
       "Error: invalid username/password\n"},
      {"user name with a bar", "al|ice\nsecret\n",
       "username: ", "Error: user name must not contain '|'\n"},
      {"password with a bar", "alice\nsec|ret\n", kPrompts,
       "Error: password must not contain '|'\n"},
  };
  for (const FailingInput& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome result = session(c.input);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(UpdaterSession, DescriptionWithASeparatorIsRefusedBeforeAnythingIsSent) {
  // "a:2;1:11:DONE:b" would otherwise smuggle in a second item, already DONE.
  for (const char* description : {"a:2;1:11:DONE:b", "tea:hot", "tea|x", "tea, hot", "tea;"}) {
    SCOPED_TRACE(description);
    Outcome result = session(kLogin + "order_new\n1\n10\n" + description + "\n2\n");
    EXPECT_EQ(result.out, kPrompts + "> ");
    EXPECT_EQ(result.err, "Error: description must not contain '|', ',', ';' or ':'\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(display_snapshot(), std::vector<std::string>{});
}

TEST_F(UpdaterSession, CommandLineIsTrimmedAndEndOfInputQuits) {
  struct Case {
    const char* name;
    std::string commands;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"blanks around quit", " quit\t\n", kPrompts + "> "},
      {"empty and blank lines only prompt", "\n \t\nquit\n", kPrompts + "> > > "},
      {"end of input at the prompt", "", kPrompts + "> "},
      {"end of input after a blank line", "  \n", kPrompts + "> > "},
      {"last line without newline", "quit", kPrompts + "> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome result = session(kLogin + c.commands);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

bool sigpipe_ignored(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGPIPE - 1)) & 1;
  }
  ADD_FAILURE() << "no SigIgn line for " << pid;
  return false;
}

TEST_F(UpdaterSession, ServerGoneEndsWithTheTransportErrorNotASignal) {
  ChildOptions options;
  options.argv = {TestSupport::binary_path("updater"), "127.0.0.1", server.port_text()};
  ChildProcess updater(options);
  ASSERT_TRUE(updater.write_stdin(kLogin));
  ASSERT_TRUE(updater.wait_for_stdout("> "));
  EXPECT_TRUE(sigpipe_ignored(updater.pid()));

  server.stop();
  ASSERT_TRUE(updater.write_stdin("item_update\n1000\n10\nDONE\n"));
  EXPECT_EQ(updater.wait_exit(Seconds(20)), 1);
  // Which call notices first depends on when the peer's reset arrives.
  const std::vector<std::string> transport_errors = {
      "Error: could not read length\n", "Error: error writing string length to output fd\n",
      "Error: could not write string data\n", "Error: could not write newline\n"};
  EXPECT_NE(std::find(transport_errors.begin(), transport_errors.end(), updater.stderr_text()),
            transport_errors.end())
      << updater.stderr_text();
}

TEST(Updater, WrongArgumentCountPrintsUsage) {
  const std::string path = TestSupport::binary_path("updater");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"127.0.0.1"}, {"127.0.0.1", "9000", "x"}}) {
    SCOPED_TRACE(args.size());
    Outcome result = run_updater(args, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Usage: " + path + " <hostname> <port>\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST(Updater, ClosedPortFailsToConnect) {
  const std::string port = std::to_string(TestSupport::free_port());
  Outcome result = run_updater({"127.0.0.1", port}, kLogin);
  EXPECT_EQ(result.out, "");
  const std::string line = "Error: Could not connect to server at 127.0.0.1:" + port + "\n";
  ASSERT_GE(result.err.size(), line.size());
  EXPECT_EQ(result.err.substr(result.err.size() - line.size()), line);
  EXPECT_EQ(result.status, 1);
}

// A stand-in server on loopback that records each request and answers it
// with the next scripted reply.
class ScriptedServer {
 public:
  std::string port_text() const { return listener.port_text(); }

  // Accepts one connection, then answers each request with the next reply
  // until the replies run out or the client goes.
  void serve(const std::vector<std::string>& replies) {
    UniqueFd connection = listener.accept();
    if (!connection.valid()) {
      ADD_FAILURE() << "no connection within 10 s";
      return;
    }
    timeval limit{10, 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (const std::string& reply : replies) {
      std::string request;
      try {
        read_string(connection.get(), request);
      } catch (const IOException& e) {
        requests.push_back(std::string("<") + e.what() + ">");
        return;
      }
      requests.push_back(request);
      write_string(reply, connection.get());
    }
  }

  std::vector<std::string> requests;

 private:
  TestSupport::LoopbackListener listener;
};

TEST(Updater, RequestsCarryTheTypedFieldsAndEndOfInputSendsQuit) {
  ScriptedServer server;
  ChildOptions options;
  options.argv = {TestSupport::binary_path("updater"), "127.0.0.1", server.port_text()};
  options.stdin_text = kLogin +
                       "order_new\n1\n7\nFries\n2\n"
                       "item_update\n1000\n7\nIN_PROGRESS\n"
                       "item_update\n1000\n7\ndone\n"
                       "order_update\n1000\nDELIVERED\n";
  ChildProcess updater(options);
  server.serve({"OK|successful login", "OK|Created order id 1000", "OK|successful item update",
                "ERROR|made up", "OK|Order 1000 delivered", "OK|bye"});
  EXPECT_EQ(updater.wait_exit(Seconds(20)), 0);
  EXPECT_EQ(server.requests, (std::vector<std::string>{
                                 "LOGIN|UPDATER|alice/secret", "ORDER_NEW|1,NEW,1:7:NEW:Fries:2",
                                 "ITEM_UPDATE|1000|7|IN_PROGRESS", "ITEM_UPDATE|1000|7|INVALID",
                                 "ORDER_UPDATE|1000|DELIVERED", "QUIT|bye"}));
  EXPECT_EQ(updater.stdout_text(), kPrompts +
                                       "> Success: Created order id 1000\n"
                                       "> Success: successful item update\n"
                                       "> Failure: made up\n"
                                       "> Success: Order 1000 delivered\n"
                                       "> ");
}

TEST(Updater, EmptyNameAndPasswordLogInAsALoneSlash) {
  ScriptedServer server;
  ChildOptions options;
  options.argv = {TestSupport::binary_path("updater"), "127.0.0.1", server.port_text()};
  options.stdin_text = "\n\nquit\n";
  ChildProcess updater(options);
  server.serve({"OK|successful login", "OK|bye"});
  EXPECT_EQ(updater.wait_exit(Seconds(20)), 0);
  EXPECT_EQ(server.requests, (std::vector<std::string>{"LOGIN|UPDATER|/", "QUIT|bye"}));
}

TEST(Updater, ReplyOfTheWrongKindEndsTheProgram) {
  struct Case {
    const char* name;
    std::string commands;
    std::vector<std::string> replies;
    std::string out;
    std::string err;
  };
  const std::string at_prompt = kPrompts + "> ";
  const std::vector<Case> cases = {
      {"login refused", "", {"ERROR|go away"}, kPrompts, "Error: go away\n"},
      {"login answered by a heartbeat", "", {"DISP_HEARTBEAT"}, kPrompts, "Error: \n"},
      {"heartbeat as a reply",
       "order_update\n1000\nDONE\n",
       {"OK|successful login", "DISP_HEARTBEAT"},
       at_prompt,
       "Error: Unexpected response typeDISP_HEARTBEAT\n"},
      {"undecodable reply",
       "order_update\n1000\nDONE\n",
       {"OK|successful login", "BOGUS|x"},
       at_prompt,
       "Error: invalid message type BOGUS\n"},
      {"quit refused",
       "quit\n",
       {"OK|successful login", "ERROR|not now"},
       at_prompt,
       "Error: not now\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    ChildOptions options;
    options.argv = {TestSupport::binary_path("updater"), "127.0.0.1", server.port_text()};
    options.stdin_text = kLogin + c.commands;
    ChildProcess updater(options);
    server.serve(c.replies);
    EXPECT_EQ(updater.wait_exit(Seconds(20)), 1);
    EXPECT_EQ(updater.stdout_text(), c.out);
    EXPECT_EQ(updater.stderr_text(), c.err);
  }
}

// The updater on a pseudo-terminal: its standard input, output and error are
// the terminal, as for a person at a keyboard.
class TerminalUpdater {
 public:
  explicit TerminalUpdater(const std::string& port) {
    int master_fd = -1;
    int slave_fd = -1;
    if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    master.reset(master_fd);
    slave.reset(slave_fd);
    const std::string path = TestSupport::binary_path("updater");
    pid = fork();
    if (pid == 0) {
      ::close(master_fd);
      if (login_tty(slave_fd) != 0) _exit(126);
      execl(path.c_str(), path.c_str(), "127.0.0.1", port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TerminalUpdater() {
    if (pid > 0 && status < 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Reads the terminal until text has appeared in its output.
  bool wait_for(const std::string& text, Seconds timeout = Seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !read_some(50)) return false;
    }
    return true;
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  bool echo_on() const {
    termios settings{};
    EXPECT_EQ(tcgetattr(slave.get(), &settings), 0);
    return (settings.c_lflag & ECHO) != 0;
  }

  // Exit status, 128 + signal number, or -1 if still running after 10 s.
  int wait_exit() {
    for (int i = 0; i < 200 && status < 0; ++i) {
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) == pid) {
        status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
      } else {
        read_some(50);
      }
    }
    while (read_some(0)) {
    }
    return status;
  }

  pid_t pid = -1;
  std::string output;

 private:
  // Appends what the terminal has within the wait; false on nothing or error.
  bool read_some(int wait_ms) {
    pollfd ready{master.get(), POLLIN, 0};
    if (poll(&ready, 1, wait_ms) != 1) return wait_ms > 0;
    char buffer[512];
    ssize_t n = read(master.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    output.append(buffer, static_cast<size_t>(n));
    return true;
  }

  UniqueFd master;
  UniqueFd slave;  // kept open so that its settings can be read after the exit
  int status = -1;
};

TEST(Updater, PasswordIsNotEchoedOnATerminal) {
  TestSupport::ServerOptions options;
  options.accounts = {{"alice", "hunter2pw"}};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  TerminalUpdater updater(server.port_text());
  ASSERT_TRUE(updater.wait_for("username: "));
  EXPECT_TRUE(updater.echo_on());
  updater.type("alice\n");
  ASSERT_TRUE(updater.wait_for("password: "));
  EXPECT_FALSE(updater.echo_on());
  updater.type("hunter2pw\n");
  ASSERT_TRUE(updater.wait_for("> ")) << updater.output;
  EXPECT_TRUE(updater.echo_on());
  updater.type("quit\n");
  EXPECT_EQ(updater.wait_exit(), 0);
  EXPECT_NE(updater.output.find("alice"), std::string::npos);
  EXPECT_NE(updater.output.find("quit"), std::string::npos);
  EXPECT_EQ(updater.output.find("hunter2pw"), std::string::npos) << updater.output;
}

TEST_F(UpdaterSession, EchoIsRestoredWhenASignalEndsThePasswordPrompt) {
  struct Case {
    const char* name;
    int signal;
    const char* keys;  // typed, or nullptr to send the signal with kill
  };
  for (const Case& c : {Case{"Ctrl-C", SIGINT, "\x03"}, Case{"SIGTERM", SIGTERM, nullptr},
                        Case{"SIGHUP", SIGHUP, nullptr}}) {
    SCOPED_TRACE(c.name);
    TerminalUpdater updater(server.port_text());
    ASSERT_TRUE(updater.wait_for("username: "));
    updater.type("alice\n");
    ASSERT_TRUE(updater.wait_for("password: "));
    ASSERT_FALSE(updater.echo_on());
    if (c.keys != nullptr) {
      updater.type(c.keys);
    } else {
      ::kill(updater.pid, c.signal);
    }
    EXPECT_EQ(updater.wait_exit(), 128 + c.signal);
    EXPECT_TRUE(updater.echo_on());
  }
}

}  // namespace
