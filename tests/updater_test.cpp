// The updater program end to end: standard input from a pipe or a
// pseudo-terminal, the real server or a scripted stand-in on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exceptions.h"
#include "io/framing.h"
#include "io/unique_fd.h"
#include "files.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"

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

// The lookup's reason is the program's own line, before the error line.
TEST(Updater, PortThatDoesNotResolveSaysWhyBeforeTheErrorLine) {
  Outcome result = run_updater({"127.0.0.1", "http"}, kLogin);
  EXPECT_EQ(result.out, "");
  const std::string prefix = "getaddrinfo failed (127.0.0.1:http): ";
  const std::string error = "\nError: Could not connect to server at 127.0.0.1:http\n";
  ASSERT_GT(result.err.size(), prefix.size() + error.size()) << result.err;
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  // The lookup's own text (the C library's words) is one line.
  EXPECT_EQ(result.err.find('\n'), result.err.size() - error.size()) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - error.size()), error);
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
// the terminal, as for a person at a keyboard. Its home is a temporary
// directory, where the command history goes.
struct OwnHome {
  TestSupport::TempDir own_home;
};

class TerminalUpdater : private OwnHome, public TestSupport::PtyProcess {
 public:
  // home "": a temporary home of its own. XDG_STATE_HOME is unset unless
  // env sets it.
  explicit TerminalUpdater(const std::string& port, const std::string& home = "",
                           std::vector<std::pair<std::string, std::string>> env = {})
      : PtyProcess(options(port, home.empty() ? own_home.path() : home, std::move(env))) {}

 private:
  static ChildOptions options(const std::string& port, const std::string& home,
                              std::vector<std::pair<std::string, std::string>> env) {
    ChildOptions child;
    child.argv = {TestSupport::binary_path("updater"), "127.0.0.1", port};
    child.env = {{"HOME", home}, {"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}};
    child.env.insert(child.env.end(), env.begin(), env.end());
    child.unset_env = {"XDG_STATE_HOME"};
    return child;
  }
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
  ASSERT_TRUE(updater.wait_for("> ")) << updater.output();
  // The line editor at "> " echoes by itself; once it is left, the
  // terminal echoes again.
  updater.type("quit\n");
  EXPECT_EQ(updater.wait_exit(), 0);
  EXPECT_TRUE(updater.echo_on());
  EXPECT_NE(updater.output().find("alice"), std::string::npos);
  EXPECT_NE(updater.output().find("quit"), std::string::npos);
  EXPECT_EQ(updater.output().find("hunter2pw"), std::string::npos) << updater.output();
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
      ::kill(updater.pid(), c.signal);
    }
    EXPECT_EQ(updater.wait_exit(), 128 + c.signal);
    EXPECT_TRUE(updater.echo_on());
  }
}

// A person at the terminal: what appears, then what they type (Enter is
// "\r", as a terminal sends it). An empty typed text only waits.
struct Step {
  std::string shown;
  std::string typed;
};

class UpdaterTerminal : public UpdaterSession {
 protected:
  // Starts an updater on a terminal and logs in as alice.
  std::unique_ptr<TerminalUpdater> log_in(
      const std::string& home = "", std::vector<std::pair<std::string, std::string>> env = {}) {
    auto updater = std::make_unique<TerminalUpdater>(server.port_text(), home, std::move(env));
    play(*updater, {{"username: ", "alice\r"}, {"password: ", "secret\r"}}, false);
    return updater;
  }

  // Waits for each step's text after the previous one, then types. With
  // editing, the keys wait until the line editor has the terminal (it
  // turns the terminal's own echo off): keys that came before would meet
  // the terminal's line rules instead, where Ctrl-V, for one, means
  // something else.
  static void play(TerminalUpdater& updater, const std::vector<Step>& steps,
                   bool editing = true) {
    for (const Step& step : steps) {
      ASSERT_TRUE(updater.wait_for(step.shown))
          << "waiting for \"" << step.shown << "\" after:\n"
          << updater.output_since_found();
      if (step.typed.empty()) continue;
      if (editing) {
        ASSERT_TRUE(TestSupport::eventually([&] { return !updater.echo_on(); }));
      }
      updater.type(step.typed);
    }
  }

  // A display logged in before the updater's commands: the frames it gets
  // that are not heartbeats, up to the first one that starts with last.
  struct Watcher {
    explicit Watcher(int port) : display(port) {
      EXPECT_EQ(display.login("DISPLAY", "alice", "secret"),
                std::optional<std::string>("OK|successful login"));
    }
    // Gives up after 30 frames: heartbeats come every second.
    std::vector<std::string> changes_until(const std::string& last) {
      std::vector<std::string> frames;
      for (int i = 0; i < 30 && (frames.empty() || frames.back().rfind(last, 0) != 0); ++i) {
        std::optional<std::string> frame = display.receive(Seconds(10));
        if (!frame) break;
        if (*frame != "DISP_HEARTBEAT") frames.push_back(*frame);
      }
      return frames;
    }
    Connection display;
  };
};

TEST_F(UpdaterTerminal, RefusedFieldsAreAskedAgainAndTheCommandThenGoesThrough) {
  auto updater = log_in();
  const std::string item_status = "status (NEW, IN_PROGRESS, DONE): ";
  play(*updater,
       {{"> ", "order_new\r"},
        {"number of items: ", "abc\r"},
        {"not a number", ""},
        {"number of items: ", "0\r"},
        {"must be 1 or more", ""},
        {"number of items: ", "99999999999\r"},
        {"must be at most 2147483647", ""},
        {"number of items: ", " 1 \r"},
        {"item id [1]: ", "-4\r"},
        {"must be 1 or more", ""},
        {"item id [1]: ", "10 \r"},
        {"description: ", "tea:hot\r"},
        {"description must not contain '|', ',', ';' or ':'", ""},
        {"description: ", "  \r"},
        {"description must not be empty", ""},
        {"description: ", "tea\x16\x07\r"},  // Ctrl-V puts the next control key in
        {"description must not contain control characters", ""},
        {"description: ", " crème brûlée \r"},
        {"quantity: ", "2 \r"},
        {"Success: Created order id 1000", ""},
        {"> ", "item_update\r"},
        {"order id: ", "1000\r"},
        {"item id: ", "10\r"},
        {item_status, "in progres\r"},
        {"unknown status: in progres; one of NEW, IN_PROGRESS, DONE", ""},
        {item_status, "\r"},
        {"a status is needed; one of NEW, IN_PROGRESS, DONE", ""},
        {item_status, "in progress\r"},
        {"Success: successful item update", ""},
        {"> ", "order_update\r"},
        {"order id: ", "1000\r"},
        {"status (NEW, IN_PROGRESS, DONE, DELIVERED): ", "Delivered\r"},
        {"Failure: Invalid order status update from IN_PROGRESS to DELIVERED", ""},
        {"> ", "QUIT\r"},
        {"unknown command: QUIT; did you mean quit?", ""},
        {"> ", "quit\r"}});
  EXPECT_EQ(updater->wait_exit(), 0) << updater->output();
  EXPECT_EQ(display_snapshot(), std::vector<std::string>{
                                    "DISP_ORDER|1000,IN_PROGRESS,1000:10:IN_PROGRESS:crème brûlée:2"});
}

TEST_F(UpdaterTerminal, TabCompletesCommandsAndStatusWords) {
  Watcher watcher(server.port());
  {
    Connection setup(server.port());
    ASSERT_EQ(setup.login("UPDATER", "alice", "secret"),
              std::optional<std::string>("OK|successful login"));
    ASSERT_EQ(setup.request("ORDER_NEW|1,NEW,1:10:NEW:tea:1"),
              std::optional<std::string>("OK|Created order id 1000"));
  }
  auto updater = log_in();
  play(*updater, {{"> ", "order_\t"},
                  {"order_new  order_update", ""},  // two candidates: listed
                  {"> order_", "\x15"},            // Ctrl-U empties the line
                  {"", "it\t\r"},
                  {"order id: ", "1000\r"},
                  {"item id: ", "10\r"},
                  {"status (NEW, IN_PROGRESS, DONE): ", "in\t\r"},
                  {"Success: successful item update", ""},
                  {"> ", "he\t\r"},
                  {"The open orders are on the board: display 127.0.0.1 " + server.port_text(),
                   ""},
                  {"> ", "q\t\r"}});
  EXPECT_EQ(updater->wait_exit(), 0) << updater->output();
  EXPECT_EQ(watcher.changes_until("DISP_ITEM_UPDATE"),
            (std::vector<std::string>{"DISP_ORDER|1000,NEW,1000:10:NEW:tea:1",
                                      "DISP_ITEM_UPDATE|1000|10|IN_PROGRESS"}));
}

TEST_F(UpdaterTerminal, CtrlCAbandonsACommandWithNothingSentAndCtrlDEndsTheLine) {
  Watcher watcher(server.port());
  auto updater = log_in();
  play(*updater, {{"> ", "order_new\r"},
                  {"number of items: ", "2\r"},
                  {"item id [1]: ", "10\r"},
                  {"description: ", "tea\r"},
                  {"quantity: ", "1\r"},
                  {"item id [11]: ", "\x03"},
                  {"order_new abandoned; nothing sent", ""},
                  {"> ", "order_n\x03"},  // at "> ", Ctrl-C drops the line
                  {"> ", "order_new\r"},
                  {"number of items: ", "1\r"},
                  {"item id [1]: ", "11\r"},
                  {"description: ", "soup\r"},
                  {"quantity: ", "1\r"},
                  {"Success: Created order id 1000", ""},
                  {"> ", "\x04"}});
  EXPECT_EQ(updater->wait_exit(), 0) << updater->output();
  // As a shell does, the line of the prompt ends before the program does.
  EXPECT_NE(updater->output_since_found().find("\n"), std::string::npos)
      << updater->output_since_found();
  // The first order the server ever got is the one sent in full.
  EXPECT_EQ(watcher.changes_until("DISP_ORDER"),
            std::vector<std::string>{"DISP_ORDER|1000,NEW,1000:11:NEW:soup:1"});
}

struct HistoryCase {
  const char* name;
  bool xdg_state_home;  // set to a directory of its own, or unset
  std::string file;     // under the home, or under that directory
};

TEST_F(UpdaterTerminal, HistoryRecallsCommandsAcrossRunsAndKeepsNoSecretOrField) {
  for (const HistoryCase& c :
       {HistoryCase{"default place", false, ".local/state/orderboard/updater_history"},
        HistoryCase{"XDG_STATE_HOME", true, "orderboard/updater_history"}}) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir home;
    TestSupport::TempDir state;
    std::vector<std::pair<std::string, std::string>> env;
    if (c.xdg_state_home) env = {{"XDG_STATE_HOME", state.path()}};
    const std::string file = (c.xdg_state_home ? state.path() : home.path()) + "/" + c.file;
    {
      auto first = log_in(home.path(), env);
      play(*first, {{"> ", "item_update\r"},
                    {"order id: ", "1005\r"},
                    {"item id: ", "77\r"},
                    {"status (NEW, IN_PROGRESS, DONE): ", "DONE\r"},
                    {"Failure: No order with id 1005", ""},
                    {"> ", "secret\r"},  // the password, typed at the wrong prompt
                    {"unknown command: secret", ""},
                    {"> ", "quit\r"}});
      ASSERT_EQ(first->wait_exit(), 0) << first->output();
    }
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream saved(file);
    std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("item_update"), std::string::npos) << text;
    for (const char* kept_out : {"secret", "DONE", "77", "1005"}) {
      EXPECT_EQ(text.find(kept_out), std::string::npos) << kept_out << " in\n" << text;
    }

    auto second = log_in(home.path(), env);
    // Up twice: quit, then item_update, whose fields are then asked for.
    // Ctrl-D in a field abandons the command as Ctrl-C does.
    play(*second, {{"> ", "\x1b[A"},
                   {"quit", "\x1b[A"},
                   {"item_update", "\r"},
                   {"order id: ", "\x04"},
                   {"item_update abandoned; nothing sent", ""},
                   {"> ", "quit\r"}});
    EXPECT_EQ(second->wait_exit(), 0) << second->output();
  }
}

TEST_F(UpdaterTerminal, SignalThatEndsTheProgramWhileEditingRestoresTheTerminal) {
  for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    auto updater = log_in();
    play(*updater, {{"> ", "order_new\r"}, {"number of items: ", "2"}});
    ASSERT_FALSE(updater->echo_on());  // the editor's own mode
    ::kill(updater->pid(), signal);
    EXPECT_EQ(updater->wait_exit(), 128 + signal);
    EXPECT_TRUE(updater->echo_on());
  }
}

// The state letter of /proc/<pid>/stat ('T' when stopped), or '?'.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t after_name = text.rfind(") ");
  return after_name == std::string::npos ? '?' : text[after_name + 2];
}

TEST_F(UpdaterTerminal, EditingGoesOnAfterAStopAndResume) {
  auto updater = std::make_unique<TerminalUpdater>(server.port_text());
  ASSERT_TRUE(updater->wait_for("username: "));
  const termios shell = updater->settings();  // the settings a shell keeps
  play(*updater, {{"", "alice\r"}, {"password: ", "secret\r"}}, false);
  play(*updater, {{"> ", "ite"}});
  // Ctrl-Z: the program stops (SIGSTOP here: a session leader's group
  // would discard the SIGTSTP), the shell puts its own settings back...
  ::kill(updater->pid(), SIGSTOP);
  ASSERT_TRUE(TestSupport::eventually([&] { return process_state(updater->pid()) == 'T'; }));
  updater->set_settings(shell);
  ASSERT_TRUE(updater->echo_on());
  // ... and on "fg" the editor takes the terminal again, the line kept.
  ::kill(updater->pid(), SIGCONT);
  EXPECT_TRUE(TestSupport::eventually([&] { return !updater->echo_on(); }));
  play(*updater, {{"", "m_up\t\r"}, {"order id: ", "\x03"}, {"> ", "quit\r"}});
  EXPECT_EQ(updater->wait_exit(), 0) << updater->output();
}

TEST_F(UpdaterTerminal, ItemIdsDefaultRepeatsAndClosedOrdersAreSaidAsSoonAsTyped) {
  auto updater = log_in();
  const std::string item_status = "status (NEW, IN_PROGRESS, DONE): ";
  play(*updater,
       {{"> ", "itemupdate\r"},
        {"unknown command: itemupdate; did you mean item_update?", ""},
        {"> ", "order_new\r"},
        {"number of items: ", "1\r"},
        {"item id [1]: ", "\r"},  // Enter takes the one shown
        {"description: ", "tea\r"},
        {"quantity: ", "1\r"},
        {"Success: Created order id 1000", ""},
        {"> ", "item_update\r"},
        {"order id: ", "999\r"},
        {"no order has an id below 1000", ""},
        {"order id: ", "1000\r"},
        {"item id: ", "1\r"},
        {item_status, "in progress\r"},
        {"Success: successful item update", ""},
        {"> ", "item_update\r"},
        {"order id: ", "1000\r"},
        {"item id: ", "1\r"},
        {item_status, "done\r"},
        {"Success: successful item update", ""},
        {"> ", "order_update\r"},
        {"order id: ", "1000\r"},
        {"status (NEW, IN_PROGRESS, DONE, DELIVERED): ", "delivered\r"},
        {"Success: Order 1000 delivered", ""},
        {"> ", "item_update\r"},
        {"order id: ", "1000\r"},
        {"order 1000 was delivered from here", ""},
        {"order id: ", "\x03"},
        {"item_update abandoned; nothing sent", ""},
        {"> ", "order_new\r"},
        {"number of items: ", "3\r"},
        {"item id [1]: ", "5\r"},
        {"description: ", "a\r"},
        {"quantity: ", "1\r"},
        {"item id [6]: ", "5\r"},
        {"item id 5 is in this order already", ""},
        {"item id [6]: ", "\r"},
        {"description: ", "b\r"},
        {"quantity: ", "1\r"},
        {"item id [7]: ", "2\r"},
        {"description: ", "c\r"},
        {"quantity: ", "1\r"},
        {"Success: Created order id 1001", ""},
        {"> ", "quit\r"}});
  EXPECT_EQ(updater->wait_exit(), 0) << updater->output();
  EXPECT_EQ(display_snapshot(), std::vector<std::string>{
                                    "DISP_ORDER|1001,NEW,1001:5:NEW:a:1;1001:6:NEW:b:1;1001:2:NEW:c:1"});
}

// --- at a terminal, across a lost connection ---------------------------------

// The server again on the same port with the same accounts (in memory: its
// table starts empty), once it listens.
std::unique_ptr<ChildProcess> restart_server(int port, const std::string& credentials) {
  ChildOptions options;
  options.argv = {TestSupport::binary_path("server"), std::to_string(port)};
  options.env = {{"ORDERBOARD_CREDENTIALS", credentials}};
  auto server = std::make_unique<ChildProcess>(options);
  EXPECT_TRUE(server->wait_for_stderr(" listening on ")) << server->stderr_text();
  return server;
}

TEST_F(UpdaterTerminal, RidesThroughServerRestartsKeepingTheFieldsTheLineAndTheHistory) {
  const int port = server.port();
  auto updater = log_in();
  play(*updater, {{"> ", "order_new\r"},
                  {"number of items: ", "1\r"},
                  {"item id [1]: ", "\r"},
                  {"description: ", "gre"}});
  // Noticed at once, with nothing more typed; tried again and again until
  // a server is there.
  server.stop();
  ASSERT_TRUE(updater->wait_for(
      "connection lost: the server closed the connection; reconnecting...", Seconds(5)))
      << updater->output_since_found();
  ASSERT_TRUE(updater->wait_for("not yet: Could not connect to server at 127.0.0.1:" +
                                std::to_string(port) + "; trying again (Ctrl-C leaves)"))
      << updater->output_since_found();
  auto second = restart_server(port, server.credentials_path());
  ASSERT_TRUE(updater->wait_for("reconnected")) << updater->output_since_found();
  EXPECT_TRUE(second->wait_for_stderr("login accepted: user alice, mode UPDATER"));
  // The field is asked again with what had been typed in it.
  play(*updater, {{"description: ", "en tea\r"},
                  {"quantity: ", "2\r"},
                  {"Success: Created order id 1000", ""},
                  {"> ", "item_up"}});
  {
    // The kept "gre" and the default item id went into the order.
    Connection display(port);
    ASSERT_EQ(display.login("DISPLAY", "alice", "secret"),
              std::optional<std::string>("OK|successful login"));
    EXPECT_EQ(display.receive(), std::optional<std::string>("DISP_ORDER|1000,NEW,1000:1:NEW:green tea:2"));
  }

  // Again, at "> " this time.
  second->kill(SIGTERM);
  EXPECT_EQ(second->wait_exit(), 0);
  ASSERT_TRUE(updater->wait_for(
      "connection lost: the server closed the connection; reconnecting...", Seconds(5)));
  auto third = restart_server(port, server.credentials_path());
  ASSERT_TRUE(updater->wait_for("reconnected")) << updater->output_since_found();
  play(*updater, {{"> ", "date\r"},  // the rest of "item_up"
                  {"order id: ", "1000\r"},
                  {"item id: ", "1\r"},
                  {"status (NEW, IN_PROGRESS, DONE): ", "in progress\r"},
                  // The new run of the server has no order yet.
                  {"Failure: No order with id 1000", ""},
                  // The history of the session is kept: Up, Up.
                  {"> ", "\x1b[A"},
                  {"item_update", "\x1b[A"},
                  {"order_new", "\x15quit\r"}});
  EXPECT_EQ(updater->wait_exit(), 0) << updater->output();
  EXPECT_TRUE(third->wait_for_stderr("login accepted: user alice, mode UPDATER"));
  third->kill(SIGTERM);
  EXPECT_EQ(third->wait_exit(), 0);
}

// A stand-in for the server, one connection at a time, for what the real
// one does not do on demand: stay silent, or speak first.
class FakeServer {
 public:
  std::string port_text() const { return listener.port_text(); }

  // The next connection, its reads bounded by 10 s; none (and a test
  // failure when expected) if it does not come within the timeout.
  UniqueFd accept(Seconds timeout = Seconds(10), bool expected = true) {
    UniqueFd connection = listener.accept(timeout);
    if (expected) {
      EXPECT_TRUE(connection.valid()) << "no connection in time";
    }
    timeval limit{10, 0};
    if (connection.valid()) {
      setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return connection;
  }

  // The next frame's data, or "<" + the failure + ">".
  static std::string receive(const UniqueFd& connection) {
    std::string line;
    try {
      read_string(connection.get(), line);
    } catch (const IOException& e) {
      return std::string("<") + e.what() + ">";
    }
    return line;
  }

  static void send(const UniqueFd& connection, const std::string& line) {
    write_string(line, connection.get());
  }

  // Accepts a connection and answers its login with answer.
  UniqueFd logged_in(const std::string& answer = "OK|successful login") {
    UniqueFd connection = accept();
    EXPECT_EQ(receive(connection), "LOGIN|UPDATER|alice/secret");
    send(connection, answer);
    return connection;
  }

 private:
  TestSupport::LoopbackListener listener;
};

// A terminal updater at "> ", logged in to the fake.
std::unique_ptr<TerminalUpdater> terminal_updater(FakeServer& fake, UniqueFd& connection) {
  auto updater = std::make_unique<TerminalUpdater>(fake.port_text());
  EXPECT_TRUE(updater->wait_for("username: "));
  updater->type("alice\r");
  EXPECT_TRUE(updater->wait_for("password: "));
  updater->type("secret\r");
  connection = fake.logged_in();
  EXPECT_TRUE(updater->wait_for("> "));
  EXPECT_TRUE(TestSupport::eventually([&] { return !updater->echo_on(); }));
  return updater;
}

TEST(UpdaterTerminalLink, ARequestLeftUnansweredIsAnUnknownOutcomeAndNeverSentAgain) {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // after "> "
    std::string request;
    std::string what;
  };
  const std::string statuses = "status (NEW, IN_PROGRESS, DONE";
  const Case cases[] = {
      {"item_update",
       {{"", "item_update\r"},
        {"order id: ", "1000\r"},
        {"item id: ", "10\r"},
        {statuses + "): ", "done\r"}},
       "ITEM_UPDATE|1000|10|DONE",
       "item_update of order 1000 (item 10 to DONE)"},
      {"order_update",
       {{"", "order_update\r"}, {"order id: ", "1004\r"}, {statuses + ", DELIVERED): ", "delivered\r"}},
       "ORDER_UPDATE|1004|DELIVERED",
       "order_update of order 1004 (to DELIVERED)"},
      {"order_new",
       {{"", "order_new\r"},
        {"number of items: ", "1\r"},
        {"item id [1]: ", "\r"},
        {"description: ", "tea\r"},
        {"quantity: ", "1\r"}},
       "ORDER_NEW|1,NEW,1:1:NEW:tea:1",
       "order_new (1 item)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    UniqueFd first;
    auto updater = terminal_updater(fake, first);
    for (const Step& step : c.steps) {
      ASSERT_TRUE(updater->wait_for(step.shown)) << updater->output_since_found();
      updater->type(step.typed);
    }
    EXPECT_EQ(FakeServer::receive(first), c.request);
    first.reset();  // gone without an answer
    ASSERT_TRUE(updater->wait_for("unknown outcome: " + c.what +
                                  " was sent, but the connection was lost before the answer; "
                                  "look at the board before sending it again"))
        << updater->output_since_found();
    ASSERT_TRUE(updater->wait_for("connection lost: the server closed the connection; "
                                  "reconnecting..."));
    UniqueFd second = fake.logged_in();
    ASSERT_TRUE(updater->wait_for("reconnected"));
    ASSERT_TRUE(updater->wait_for("> "));
    updater->type("quit\r");
    // The next thing the server hears is the quit, not the request again.
    EXPECT_EQ(FakeServer::receive(second), "QUIT|bye");
    FakeServer::send(second, "OK|bye");
    EXPECT_EQ(updater->wait_exit(), 0) << updater->output();
  }
}

TEST(UpdaterTerminalLink, TheServersLastWordIsTheReasonAndARefusedLoginAgainEnds) {
  FakeServer fake;
  UniqueFd first;
  auto updater = terminal_updater(fake, first);
  updater->type("item");  // being typed when the server goes
  FakeServer::send(first, "ERROR|server stopping");
  first.reset();
  ASSERT_TRUE(updater->wait_for("connection lost: server stopping; reconnecting..."))
      << updater->output_since_found();
  // The credentials of the first login, which the server no longer takes.
  UniqueFd second = fake.logged_in("ERROR|invalid username/password");
  EXPECT_EQ(updater->wait_exit(), 1);
  EXPECT_NE(updater->output().find(
                "Error: login refused after reconnecting: invalid username/password"),
            std::string::npos)
      << updater->output();
  EXPECT_TRUE(updater->echo_on());
}

TEST(UpdaterTerminalLink, TriesAgainWithAGrowingPause) {
  FakeServer fake;
  UniqueFd first;
  auto updater = terminal_updater(fake, first);
  first.reset();
  ASSERT_TRUE(updater->wait_for("connection lost: the server closed the connection"));
  // Every try is let in and closed at once, before its login is answered.
  const auto until = TestSupport::deadline_after(Seconds(2.5));
  int tries = 0;
  while (std::chrono::steady_clock::now() < until) {
    const Seconds left = until - std::chrono::steady_clock::now();
    UniqueFd attempt = fake.accept(left, false);
    if (!attempt.valid()) break;
    ++tries;
  }
  // Pauses of 0.25, 0.5 and 1 s, then 2 s: four tries, give or take one.
  EXPECT_GE(tries, 3);
  EXPECT_LE(tries, 5);
  EXPECT_TRUE(updater->wait_for("not yet: could not read length; trying again (Ctrl-C leaves)"))
      << updater->output_since_found();
  UniqueFd back = fake.logged_in();
  ASSERT_TRUE(updater->wait_for("reconnected"));
  ASSERT_TRUE(updater->wait_for("> "));
  updater->type("quit\r");
  EXPECT_EQ(FakeServer::receive(back), "QUIT|bye");
  FakeServer::send(back, "OK|bye");
  EXPECT_EQ(updater->wait_exit(), 0);
}

}  // namespace
