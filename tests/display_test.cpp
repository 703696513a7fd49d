// The display program end to end: its log face against the real server and
// a scripted stand-in, and its board face in a real terminal (tmux).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/framing.h"
#include "io/unique_fd.h"
#include "files.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "tmux.h"
#include "waiting.h"

using namespace TestSupport;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCredentials = "alice\nsecret\n";

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "HH:MM:SS" with hours below 24.
bool is_clock(const std::string& text) {
  auto digit = [&](std::size_t i, char top) { return text[i] >= '0' && text[i] <= top; };
  return text.size() == 8 && digit(0, '2') && digit(1, '9') && text[2] == ':' && digit(3, '5') &&
         digit(4, '9') && text[5] == ':' && digit(6, '5') && digit(7, '9') &&
         text.compare(0, 2, "24") < 0;
}

// Whether text matches pattern, where '9' stands for any digit and '+'
// for either sign.
bool matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool ok = pattern[i] == '9'   ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
              : pattern[i] == '+' ? text[i] == '+' || text[i] == '-'
                                  : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// "2026-12-24T09:48:55+01:00": the local time with its offset from UTC.
bool is_rfc3339(const std::string& text) {
  return matches(text, "9999-99-99T99:99:99+99:99") && is_clock(text.substr(11, 8));
}

// The log's line with the date: "date 2026-12-24 UTC+01:00" after the time.
bool is_date_line(const std::string& text) {
  return matches(text, "date 9999-99-99 UTC+99:99");
}

// A JSON log line after its leading time field, or a note that it has none.
std::string json_body(const std::string& line) {
  const std::string start = "{\"time\":\"";
  const std::size_t time_size = 25;
  if (line.compare(0, start.size(), start) != 0 ||
      line.size() < start.size() + time_size + 2 ||
      !is_rfc3339(line.substr(start.size(), time_size)) ||
      line.compare(start.size() + time_size, 2, "\",") != 0) {
    return "no time field: " + line;
  }
  return line.substr(start.size() + time_size + 2);
}

// Whether a screen captured with its escape sequences sets a foreground or
// background colour (SGR 30-37, 40-47 or the extended 38 and 48) other than
// the default.
bool has_colour(const std::string& screen) {
  for (auto at = screen.find("\x1b["); at != std::string::npos; at = screen.find("\x1b[", at + 1)) {
    std::size_t end = screen.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || screen[end] != 'm') continue;
    std::istringstream params(screen.substr(at + 2, end - at - 2));
    for (std::string param; std::getline(params, param, ';');) {
      int code = param.empty() ? 0 : std::stoi(param);
      if ((code >= 30 && code <= 38) || (code >= 40 && code <= 48)) return true;
    }
  }
  return false;
}

// A display logged in as alice at 127.0.0.1:port, its output in a pipe (so
// the log face), with the options given.
std::unique_ptr<ChildProcess> start_display(int port, std::vector<std::string> options = {},
                                            const std::string& input = kCredentials) {
  ChildOptions child;
  child.argv.push_back(binary_path("display"));
  child.argv.insert(child.argv.end(), options.begin(), options.end());
  child.argv.push_back("127.0.0.1");
  child.argv.push_back(std::to_string(port));
  child.stdin_text = input;
  return std::make_unique<ChildProcess>(child);
}

// An updater speaking raw frames.
class Updater {
 public:
  explicit Updater(int port) : connection(port) {
    EXPECT_EQ(connection.login("UPDATER", "alice", "secret").value_or("<none>"),
              "OK|successful login");
  }
  void expect(const std::string& request, const std::string& reply) {
    EXPECT_EQ(connection.request(request).value_or("<none>"), reply) << request;
  }

 private:
  Connection connection;
};

// Two orders: 1000 with one item started, 1001 done.
void make_two_orders(Updater& updater) {
  updater.expect("ORDER_NEW|1,NEW,1:10:NEW:green tea:2;1:11:NEW:rice ball:3",
                 "OK|Created order id 1000");
  updater.expect("ORDER_NEW|1,NEW,1:7:NEW:fries:1", "OK|Created order id 1001");
  updater.expect("ITEM_UPDATE|1000|10|IN_PROGRESS", "OK|successful item update");
  updater.expect("ITEM_UPDATE|1001|7|IN_PROGRESS", "OK|successful item update");
  updater.expect("ITEM_UPDATE|1001|7|DONE", "OK|successful item update");
}

// The board that a log describes, rebuilt from its lines: for every open
// order "STATUS [item STATUS, ...]". "connected to" starts a new table.
std::map<int, std::string> board_from_log(const std::string& log) {
  struct Logged {
    std::string status;
    std::vector<std::pair<int, std::string>> items;
  };
  std::map<int, Logged> orders;
  for (const std::string& full : lines_of(log)) {
    std::string line = full.substr(9);  // after "HH:MM:SS "
    std::istringstream words(line);
    std::string kind, id_text, status;
    words >> kind >> id_text >> status;
    if (kind == "connected") {
      orders.clear();
    } else if (kind == "item") {
      int order_id = std::stoi(id_text.substr(0, id_text.find('/')));
      int item_id = std::stoi(id_text.substr(id_text.find('/') + 1));
      for (auto& item : orders[order_id].items) {
        if (item.first == item_id) item.second = status;
      }
    } else if (kind == "order" && status.back() == ':') {
      Logged order{status.substr(0, status.size() - 1), {}};
      std::string items = line.substr(line.find(": ") + 2);
      for (std::size_t start = 0; start < items.size();) {
        std::size_t end = std::min(items.find("; ", start), items.size());
        std::string item = items.substr(start, end - start);
        order.items.emplace_back(std::stoi(item), item.substr(item.rfind(' ') + 1));
        start = end + 2;
      }
      orders[std::stoi(id_text)] = order;
    } else if (kind == "order" && status == "DELIVERED") {
      orders.erase(std::stoi(id_text));
    } else if (kind == "order") {
      orders[std::stoi(id_text)].status = status;
    }
  }
  std::map<int, std::string> board;
  for (const auto& [id, order] : orders) {
    std::string text = order.status + " [";
    for (std::size_t i = 0; i < order.items.size(); ++i) {
      text += (i ? ", " : "") + std::to_string(order.items[i].first) + " " + order.items[i].second;
    }
    board[id] = text + "]";
  }
  return board;
}

TEST(DisplayLog, DisplaysStartedBeforeAndAfterTheOrdersEndWithTheSameBoard) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  auto early = start_display(server.port());
  ASSERT_TRUE(early->wait_for_stdout("connected to 127.0.0.1:" + server.port_text()))
      << early->stderr_text();

  Updater updater(server.port());
  make_two_orders(updater);

  auto late = start_display(server.port());
  ASSERT_TRUE(late->wait_for_stdout("order 1001 DONE: 7 fries x1 DONE")) << late->stderr_text();
  updater.expect("ORDER_UPDATE|1001|DELIVERED", "OK|Order 1001 delivered");
  updater.expect("ITEM_UPDATE|1000|11|IN_PROGRESS", "OK|successful item update");
  updater.expect("ORDER_NEW|1,NEW,1:1:NEW:soup:1", "OK|Created order id 1002");
  ASSERT_TRUE(early->wait_for_stdout("order 1002 NEW: 1 soup x1 NEW"));
  ASSERT_TRUE(late->wait_for_stdout("order 1002 NEW: 1 soup x1 NEW"));

  const std::map<int, std::string> expected = {
      {1000, "IN_PROGRESS [10 IN_PROGRESS, 11 IN_PROGRESS]"}, {1002, "NEW [1 NEW]"}};
  EXPECT_EQ(board_from_log(early->stdout_text()), expected);
  EXPECT_EQ(board_from_log(late->stdout_text()), expected);

  // The early display saw every event as it happened, in order, after the
  // date.
  std::string log = early->stdout_text();
  std::vector<std::string> events;
  for (const auto& line : lines_of(log)) {
    EXPECT_TRUE(line.size() > 9 && is_clock(line.substr(0, 8)) && line[8] == ' ') << line;
    // Past midnight another date line comes; the first is always there.
    if (!events.empty() && is_date_line(line.substr(9))) continue;
    events.push_back(line.substr(9));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is_date_line(events[0])) << events[0];
  events.erase(events.begin());
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "connected to 127.0.0.1:" + server.port_text(),
                "order 1000 NEW: 10 green tea x2 NEW; 11 rice ball x3 NEW",
                "order 1001 NEW: 7 fries x1 NEW", "item 1000/10 IN_PROGRESS",
                "order 1000 IN_PROGRESS", "item 1001/7 IN_PROGRESS", "order 1001 IN_PROGRESS",
                "item 1001/7 DONE", "order 1001 DONE", "order 1001 DELIVERED",
                "item 1000/11 IN_PROGRESS", "order 1002 NEW: 1 soup x1 NEW"}));

  // Heartbeats (one each idle second) print nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(early->stdout_text(), log);

  for (auto* display : {early.get(), late.get()}) {
    display->kill(SIGTERM);
    EXPECT_EQ(display->wait_exit(), 0);
  }
}

TEST(DisplayLog, JsonGivesOneObjectPerEvent) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  Updater updater(server.port());
  updater.expect("ORDER_NEW|1,NEW,1:10:NEW:green \"tea\":2", "OK|Created order id 1000");
  auto display = start_display(server.port(), {"--json"});
  ASSERT_TRUE(display->wait_for_stdout("\"event\":\"order\""));
  updater.expect("ITEM_UPDATE|1000|10|IN_PROGRESS", "OK|successful item update");
  ASSERT_TRUE(display->wait_for_stdout("\"event\":\"order_status\""));
  std::vector<std::string> lines = lines_of(display->stdout_text());
  ASSERT_EQ(lines.size(), 4u) << display->stdout_text();
  std::vector<std::string> bodies;
  for (const auto& line : lines) bodies.push_back(json_body(line));
  EXPECT_EQ(bodies,
            (std::vector<std::string>{
                R"("event":"connected","server":"127.0.0.1:)" + server.port_text() + "\"}",
                R"("event":"order","order_id":1000,"status":"NEW","items":[)"
                R"({"item_id":10,"description":"green \"tea\"","quantity":2,"status":"NEW"}]})",
                R"("event":"item","order_id":1000,"item_id":10,"status":"IN_PROGRESS"})",
                R"("event":"order_status","order_id":1000,"status":"IN_PROGRESS"})"}));
}

TEST(DisplayLog, OnceEndsWithStatusOneWhenTheServerDies) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  auto display = start_display(server.port(), {"--once"});
  ASSERT_TRUE(display->wait_for_stdout("connected to"));
  server.process().kill(SIGKILL);
  EXPECT_EQ(display->wait_exit(), 1);
  EXPECT_NE(display->stderr_text().find("Error: could not read length"), std::string::npos)
      << display->stderr_text();
  std::vector<std::string> lines = lines_of(display->stdout_text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(9), "connection lost");
}

TEST(DisplayLog, ReconnectsToARestartedServerAndTakesItsSnapshot) {
  ServerProcess first;
  ASSERT_TRUE(first.ready());
  int port = first.port();
  auto display = start_display(port);
  ASSERT_TRUE(display->wait_for_stdout("connected to"));
  Updater(port).expect("ORDER_NEW|1,NEW,1:10:NEW:green tea:2", "OK|Created order id 1000");
  ASSERT_TRUE(display->wait_for_stdout("order 1000 NEW"));

  // Taken before the stop, so a test thread slow to see the loss cannot
  // make the display's pause look short.
  const auto lost_at = Clock::now();
  first.stop();
  ASSERT_TRUE(display->wait_for_stdout("connection lost; reconnecting"));
  EXPECT_TRUE(display->wait_for_stderr("Error: "));
  // The same port and accounts: the display finds it with its remembered
  // credentials.
  ChildOptions restart;
  restart.argv = {binary_path("server"), std::to_string(port)};
  restart.env = {{"ORDERBOARD_CREDENTIALS", first.credentials_path()}};
  ChildProcess second(restart);
  ASSERT_TRUE(eventually([&] { return occurrences(display->stdout_text(), "connected to") == 2; }))
      << display->stdout_text() << display->stderr_text() << second.stderr_text();
  EXPECT_GE(Clock::now() - lost_at, std::chrono::milliseconds(1500));  // waited between tries
  EXPECT_TRUE(board_from_log(display->stdout_text()).empty()) << display->stdout_text();

  Updater(port).expect("ORDER_NEW|1,NEW,1:3:NEW:soup:1", "OK|Created order id 1000");
  ASSERT_TRUE(display->wait_for_stdout("order 1000 NEW: 3 soup x1 NEW"));
  EXPECT_EQ(board_from_log(display->stdout_text()),
            (std::map<int, std::string>{{1000, "NEW [3 NEW]"}}));
  display->kill(SIGTERM);
  EXPECT_EQ(display->wait_exit(), 0);
  second.kill(SIGTERM);
  second.wait_exit();
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // before host and port; "-" drops host and port
  std::string expected_stderr;    // empty: exactly the usage line
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class DisplayRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(DisplayRefusal, EndsWithStatusOneAndSaysWhy) {
  ServerOptions accounts;
  accounts.accounts = {{"alice", "other"}};
  ServerProcess server(accounts);
  ASSERT_TRUE(server.ready());
  ChildOptions child;
  child.argv.push_back(binary_path("display"));
  bool bare = !GetParam().args.empty() && GetParam().args[0] == "-";
  for (const auto& arg : GetParam().args) {
    if (arg != "-") child.argv.push_back(arg);
  }
  if (!bare) {
    child.argv.push_back("127.0.0.1");
    child.argv.push_back(server.port_text());
  }
  child.stdin_text = kCredentials;
  ChildProcess display(child);
  EXPECT_EQ(display.wait_exit(), 1);
  if (GetParam().expected_stderr.empty()) {
    EXPECT_EQ(display.stderr_text(), "Usage: " + binary_path("display") +
                                         " [--log] [--json] [--once] [--warn MIN] [--late MIN]"
                                         " (<hostname> <port> | --nats URL [--prefix P] |"
                                         " --http URL) [--station NAME]\n");
  } else {
    EXPECT_NE(display.stderr_text().find(GetParam().expected_stderr), std::string::npos)
        << display.stderr_text();
  }
  EXPECT_EQ(display.stdout_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Display, DisplayRefusal,
    testing::Values(RefusalCase{"NoArguments", {"-"}, ""},
                    RefusalCase{"OneArgument", {"-", "localhost"}, ""},
                    RefusalCase{"ThreeArguments", {"extra"}, ""},
                    RefusalCase{"UnknownOption", {"--fast"}, ""},
                    RefusalCase{"MinutesNotANumber", {"--warn", "soon"}, ""},
                    RefusalCase{"LateBeforeWarn", {"--warn", "15", "--late", "5"}, ""},
                    RefusalCase{"WrongPassword", {}, "Error: invalid username/password"}),
    [](const testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

TEST(DisplayRefusal, NoServerWithOnceMeansCouldNotConnect) {
  int port = free_port();
  auto display = start_display(port, {"--once"});
  EXPECT_EQ(display->wait_exit(), 1);
  EXPECT_NE(display->stderr_text().find("Error: Could not connect to server at 127.0.0.1:" +
                                        std::to_string(port)),
            std::string::npos)
      << display->stderr_text();
}

// A stand-in server on a loopback port that accepts one display, answers
// its login and then sends what the test says.
class ScriptedServer {
 public:
  // Accepts the display and answers its LOGIN; false if it did not come.
  bool accept_login() {
    peer = listener.accept();
    if (!peer.valid()) return false;
    std::string login;
    read_string(peer.get(), login);
    EXPECT_EQ(login, "LOGIN|DISPLAY|alice/secret");
    write_string("OK|successful login", peer.get());
    return true;
  }

  void send(const std::string& line) { write_string(line, peer.get()); }
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int port() const { return listener.port(); }

 private:
  TestSupport::LoopbackListener listener;
  UniqueFd peer;
};

struct FeedCase {
  const char* name;
  std::vector<std::string> lines;  // frames after the login
  std::string raw;                 // then these bytes as they are
  std::string expected_error;
  bool silent;  // the error comes only after the server has been silent
};

void PrintTo(const FeedCase& c, std::ostream* out) {
  *out << c.name;
}

class DisplayFeed : public testing::TestWithParam<FeedCase> {};

TEST_P(DisplayFeed, OnceEndsTheProgramWithAnErrorLine) {
  ScriptedServer server;
  auto display = start_display(server.port(), {"--once"});
  ASSERT_TRUE(server.accept_login());
  ASSERT_TRUE(display->wait_for_stdout("connected to"));
  auto started = Clock::now();
  for (const auto& line : GetParam().lines) server.send(line);
  if (!GetParam().raw.empty()) server.send_raw(GetParam().raw);
  EXPECT_EQ(display->wait_exit(Seconds(15)), 1);
  EXPECT_NE(display->stderr_text().find("Error: " + GetParam().expected_error), std::string::npos)
      << display->stderr_text();
  if (GetParam().silent) {
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(4500));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Display, DisplayFeed,
    testing::Values(
        FeedCase{"SilenceIsADeadConnection", {}, "", "no message from server for 5 seconds", true},
        FeedCase{"FrameThatNeverEnds", {"DISP_HEARTBEAT"}, "00", "could not read length", true},
        FeedCase{"MessageNotForDisplays",
                 {"DISP_HEARTBEAT", "OK|again"},
                 "",
                 "unexpected OK message from server",
                 false},
        FeedCase{
            "UndecodableFrame", {"NOT_A_TYPE|x"}, "", "invalid message type NOT_A_TYPE", false}),
    [](const testing::TestParamInfo<FeedCase>& param) { return std::string(param.param.name); });

TEST(DisplayFeed, ReportsAnUnknownOrderOnceAndGoesOn) {
  ScriptedServer server;
  auto display = start_display(server.port(), {"--once"});
  ASSERT_TRUE(server.accept_login());
  server.send("DISP_ORDER|1000,NEW,1000:1:NEW:tea:1");
  server.send("DISP_ITEM_UPDATE|999|1|DONE");
  server.send("DISP_ORDER_UPDATE|999|DONE");
  server.send("DISP_ORDER_UPDATE|999|DELIVERED");
  server.send("DISP_ITEM_UPDATE|1000|1|IN_PROGRESS");
  ASSERT_TRUE(display->wait_for_stdout("item 1000/1 IN_PROGRESS")) << display->stderr_text();
  display->kill(SIGTERM);
  // Once it has exited, everything it wrote on either stream is in.
  EXPECT_EQ(display->wait_exit(), 0);
  EXPECT_EQ(occurrences(display->stderr_text(), "update for unknown order 999"), 1)
      << display->stderr_text();
  // No event line for it (the port in "connected to" may hold the digits).
  for (const char* line : {"order 999 ", "item 999/"}) {
    EXPECT_EQ(occurrences(display->stdout_text(), line), 0) << line << display->stdout_text();
  }
}

// The board face in a real terminal: a detached tmux session of a fixed
// size on a private socket, whose screen the test reads with capture-pane.
class TmuxBoard : public testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(server.ready());
  }

  // Runs tmux on the private socket; returns its standard output.
  std::string tmux(std::vector<std::string> args) { return terminal.run(args); }

  // Starts the display in a 100x30 terminal and logs in by typing. The
  // shell around it says how it ended ("display exited N"); it lets Ctrl-C
  // pass to the display rather than dying of it first.
  void start(const std::vector<std::string>& env, const std::vector<std::string>& options = {}) {
    std::string command = "trap true INT; env";
    for (const auto& setting : env) command += " " + setting;
    command += " " + binary_path("display");
    for (const auto& option : options) command += " " + option;
    command += " 127.0.0.1 " + server.port_text() + "; echo display exited $?";
    terminal.start(command);
    ASSERT_TRUE(wait_for_screen("username:")) << screen();
    tmux({"send-keys", "-t", "board", "alice", "Enter"});
    ASSERT_TRUE(wait_for_screen("password:")) << screen();
    tmux({"send-keys", "-t", "board", "-l", "secret"});
    tmux({"send-keys", "-t", "board", "Enter"});
    ASSERT_TRUE(wait_for_screen(" connected ")) << screen();
  }

  std::string screen() { return terminal.screen(); }
  std::string screen_with_colours() { return terminal.screen_with_colours(); }
  bool wait_for_screen(const std::string& text) { return terminal.wait_for_screen(text); }
  bool wait_for_exit(int status) {
    return wait_for_screen("display exited " + std::to_string(status));
  }

  // The display: the child of the pane's shell.
  pid_t display_pid() { return terminal.command_pid(); }

  void terminate_display() {
    pid_t pid = display_pid();
    ASSERT_GT(pid, 0) << "no display under the pane's shell";
    ::kill(pid, SIGTERM);
  }

  void make_orders() {
    Updater updater(server.port());
    make_two_orders(updater);
  }

  ServerProcess server;
  TmuxSession terminal;
};

enum class WayOut { KEY_Q, CTRL_C, SIGTERM_SIGNAL, SERVER_GONE_ONCE };

struct BoardCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> options;
  WayOut way_out;
  std::vector<std::string> shown;  // texts the board must show
  bool colours;
  int exit_status;
};

void PrintTo(const BoardCase& c, std::ostream* out) {
  *out << c.name;
}

class BoardFace : public TmuxBoard, public testing::WithParamInterface<BoardCase> {};

TEST_P(BoardFace, ShowsOrdersItemsAndHeaderThenRestoresTheTerminal) {
  const BoardCase& c = GetParam();
  start(c.env, c.options);
  make_orders();
  ASSERT_TRUE(wait_for_screen("READY")) << screen();
  ASSERT_TRUE(wait_for_screen("DONE 1")) << screen();
  std::string shown = screen();
  std::vector<std::string> rows = lines_of(shown);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows[0].find("127.0.0.1:" + server.port_text()), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("last message"), std::string::npos) << rows[0];
  for (const auto& text : {"#1000 IN_PROGRESS", "#1001 DONE", "open 2", "NEW 0", "IN_PROGRESS 1"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
  for (const auto& text : c.shown)
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  // The oldest order comes first.
  EXPECT_LT(shown.find("#1000"), shown.find("#1001"));
  EXPECT_EQ(has_colour(screen_with_colours()), c.colours);

  switch (c.way_out) {
    case WayOut::KEY_Q:
      tmux({"send-keys", "-t", "board", "q"});
      break;
    case WayOut::CTRL_C:
      tmux({"send-keys", "-t", "board", "C-c"});
      break;
    case WayOut::SIGTERM_SIGNAL:
      terminate_display();
      break;
    case WayOut::SERVER_GONE_ONCE:
      server.stop();
      break;
  }
  ASSERT_TRUE(wait_for_exit(c.exit_status)) << screen();
  // Back on the normal screen, where the prompts were; the password typed
  // there long ago would show by now had it been echoed.
  std::string after = screen();
  EXPECT_EQ(after.find("#1000"), std::string::npos) << after;
  EXPECT_NE(after.find("password:"), std::string::npos) << after;
  EXPECT_EQ(after.find("secret"), std::string::npos) << "the password was echoed\n" << after;
  if (c.way_out == WayOut::SERVER_GONE_ONCE) {
    // The server's own word on why it closed.
    EXPECT_NE(after.find("Error: server stopping"), std::string::npos) << after;
  }
}

const char* const kUtf8 = "LC_ALL=C.UTF-8";

INSTANTIATE_TEST_SUITE_P(
    Display, BoardFace,
    testing::Values(BoardCase{"QuitKey",
                              {kUtf8},
                              {},
                              WayOut::KEY_Q,
                              {"◐ 2× green tea", "○ 3× rice ball", "● 1× fries",
                               "all day:  3 rice ball  2 green tea"},
                              true,
                              0},
                    BoardCase{"CtrlCWithoutColour",
                              {kUtf8, "NO_COLOR=1"},
                              {},
                              WayOut::CTRL_C,
                              {"◐ 2× green tea", "READY"},
                              false,
                              0},
                    BoardCase{"TermSignalInPlainLocale",
                              {"LC_ALL=C"},
                              {},
                              WayOut::SIGTERM_SIGNAL,
                              {"[~] 2x green tea", "[ ] 3x rice ball", "[x] 1x fries"},
                              true,
                              0},
                    BoardCase{"LostConnectionWithOnce",
                              {kUtf8},
                              {"--once"},
                              WayOut::SERVER_GONE_ONCE,
                              {"◐ 2× green tea"},
                              true,
                              1}),
    [](const testing::TestParamInfo<BoardCase>& param) { return std::string(param.param.name); });

TEST_F(TmuxBoard, SaysHowManyCardsDoNotFitAfterAResize) {
  start({kUtf8});
  Updater updater(server.port());
  for (int i = 0; i < 12; ++i) {
    updater.expect("ORDER_NEW|1,NEW,1:1:NEW:bun:1;1:2:NEW:tea:1",
                   "OK|Created order id " + std::to_string(1000 + i));
  }
  ASSERT_TRUE(wait_for_screen("open 12")) << screen();
  tmux({"resize-window", "-t", "board", "-x", "40", "-y", "12"});
  ASSERT_TRUE(wait_for_screen("more")) << screen();
  std::string shown = screen();
  std::vector<std::string> rows = lines_of(shown);
  EXPECT_EQ(rows.size(), 12u) << shown;
  int cards = occurrences(shown, "#10");
  EXPECT_GE(cards, 1) << shown;
  EXPECT_NE(shown.find("+" + std::to_string(12 - cards) + " more"), std::string::npos) << shown;
  EXPECT_NE(shown.find("all day:  12 bun  12 tea"), std::string::npos) << shown;
  // The oldest orders are the ones shown.
  EXPECT_NE(shown.find("#1000"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("#1011"), std::string::npos) << shown;

  // Two rows shorter, the second row of cards has room for one line: each
  // card still shows its first item, and counts the other in its border.
  tmux({"resize-window", "-t", "board", "-x", "40", "-y", "10"});
  ASSERT_TRUE(eventually([&] { return lines_of(screen()).size() == 10u; })) << screen();
  ASSERT_TRUE(eventually([&] { return occurrences(screen(), "#10") == 2; })) << screen();
  shown = screen();
  EXPECT_EQ(occurrences(shown, "× bun"), 2) << shown;
  EXPECT_EQ(occurrences(shown, "+1 more items"), 1) << shown;
  tmux({"send-keys", "-t", "board", "q"});
  EXPECT_TRUE(wait_for_exit(0)) << screen();
  EXPECT_EQ(screen().find("#1000"), std::string::npos) << screen();
}

TEST_F(TmuxBoard, FallsBackToTheLogOnATerminalItCannotDrive) {
  start({kUtf8, "TERM=dumb"});
  make_orders();
  ASSERT_TRUE(wait_for_screen("order 1001 DONE")) << screen();
  std::string shown = screen();
  EXPECT_NE(shown.find("connected to 127.0.0.1:" + server.port_text()), std::string::npos) << shown;
  EXPECT_NE(shown.find("item 1000/10 IN_PROGRESS"), std::string::npos) << shown;
  terminate_display();
  EXPECT_TRUE(wait_for_exit(0)) << screen();
}

// The display columns of UTF-8 text whose characters are one column each
// (box lines, glyphs, "×").
int columns_of(const std::string& text) {
  int n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The width of the card whose title starts with title on the screen: from
// its top-left corner to the next top-right one; 0 if it is not there.
int card_width(const std::string& shown, const std::string& title) {
  for (const auto& row : lines_of(shown)) {
    std::size_t at = row.find("┌ " + title);
    if (at == std::string::npos) continue;
    std::size_t end = row.find("┐", at);
    if (end == std::string::npos) return 0;
    return columns_of(row.substr(at, end - at)) + 1;
  }
  return 0;
}

TEST_F(TmuxBoard, CardsTakeTheirWidthFromTheScreenAndReadyOrdersComeLast) {
  start({kUtf8});
  Updater updater(server.port());
  updater.expect("ORDER_NEW|1,NEW,1:7:NEW:fries:1", "OK|Created order id 1000");
  updater.expect("ORDER_NEW|1,NEW,1:10:NEW:green tea:2;1:11:NEW:rice ball:3",
                 "OK|Created order id 1001");
  updater.expect("ORDER_NEW|1,NEW,1:1:NEW:extra large pepperoni pizza:1",
                 "OK|Created order id 1002");
  updater.expect("ITEM_UPDATE|1000|7|IN_PROGRESS", "OK|successful item update");
  updater.expect("ITEM_UPDATE|1000|7|DONE", "OK|successful item update");
  updater.expect("ITEM_UPDATE|1001|10|IN_PROGRESS", "OK|successful item update");
  ASSERT_TRUE(wait_for_screen("READY")) << screen();

  std::map<int, int> widths;  // by screen width
  for (int width : {120, 80}) {
    SCOPED_TRACE(width);
    tmux({"resize-window", "-t", "board", "-x", std::to_string(width), "-y", "30"});
    // The header spans the whole width once the board has been redrawn (its
    // last blank is not captured).
    ASSERT_TRUE(eventually([&] {
      auto rows = lines_of(screen());
      return !rows.empty() && columns_of(rows[0]) == width - 1;
    })) << screen();
    std::string shown = screen();
    widths[width] = card_width(shown, "#1001");
    for (const char* title : {"#1000", "#1002"}) {
      EXPECT_EQ(card_width(shown, title), widths[width]) << title << "\n" << shown;
    }
    // Nothing is cut where the screen has room for it.
    EXPECT_EQ(shown.find("…"), std::string::npos) << shown;
    EXPECT_NE(shown.find("extra large pepperoni pizza"), std::string::npos) << shown;
    // The ready order, though the oldest, comes after those being cooked.
    EXPECT_LT(shown.find("#1001"), shown.find("#1002")) << shown;
    EXPECT_LT(shown.find("#1002"), shown.find("#1000 DONE READY")) << shown;
  }
  EXPECT_GT(widths[80], 0);
  EXPECT_GE(widths[120], widths[80]);
}

// A screen captured with its escape sequences, as the characters shown and
// the foreground colour (SGR code, 39 for the default) each was drawn in.
struct Painted {
  std::string text;
  std::vector<int> colour;

  explicit Painted(const std::string& screen) {
    int fg = 39;
    for (std::size_t i = 0; i < screen.size(); ++i) {
      if (screen[i] != '\x1b') {
        text += screen[i];
        colour.push_back(fg);
        continue;
      }
      if (i + 1 >= screen.size() || screen[i + 1] != '[') {
        ++i;  // a two-byte escape such as a character set choice
        continue;
      }
      std::size_t end = screen.find_first_not_of("0123456789;", i + 2);
      if (end == std::string::npos) break;
      if (screen[end] == 'm') {
        std::vector<int> codes;
        std::istringstream params(screen.substr(i + 2, end - i - 2));
        for (std::string param; std::getline(params, param, ';');) {
          codes.push_back(param.empty() ? 0 : std::stoi(param));
        }
        if (codes.empty()) codes.push_back(0);
        for (std::size_t k = 0; k < codes.size(); ++k) {
          int code = codes[k];
          if (code == 0 || code == 39) fg = 39;
          if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) fg = code;
          // 38;5;N and 38;2;R;G;B, and the same for the background (48).
          if ((code == 38 || code == 48) && k + 1 < codes.size()) {
            if (code == 38) fg = 1000 + codes[k + 1];
            k += codes[k + 1] == 5 ? 2 : 4;
          }
        }
      }
      i = end;
    }
  }

  // The colour of the first character of what (found after from); -1 if
  // it is not shown.
  int colour_of(const std::string& what, const std::string& from = "") const {
    std::size_t at = text.find(what, from.empty() ? 0 : text.find(from));
    return at == std::string::npos ? -1 : colour[at];
  }
};

struct MarkCase {
  const char* name;
  std::vector<std::string> options;
  int border;  // foreground of the border of the order being cooked
  bool late_word;
};

void PrintTo(const MarkCase& c, std::ostream* out) {
  *out << c.name;
}

class DisplayCardMarks : public TmuxBoard, public testing::WithParamInterface<MarkCase> {};

TEST_P(DisplayCardMarks, LateOrdersAreMarkedOnTheWholeCardInTheirOwnColour) {
  start({kUtf8}, GetParam().options);
  make_orders();
  ASSERT_TRUE(wait_for_screen("READY")) << screen();
  ASSERT_TRUE(wait_for_screen("DONE 1")) << screen();
  Painted painted(screen_with_colours());
  const int cyan = 36, green = 32, yellow = 33;
  EXPECT_EQ(painted.colour_of("┌ #1000"), GetParam().border) << painted.text;
  EXPECT_EQ(painted.colour_of("┐", "┌ #1000"), GetParam().border) << painted.text;
  EXPECT_EQ(painted.colour_of("│", "┌ #1000"), GetParam().border) << painted.text;
  // Started items are cyan, never the yellow of a warning.
  EXPECT_EQ(painted.colour_of("◐ 2× green tea"), cyan) << painted.text;
  EXPECT_NE(cyan, yellow);
  // A ready order is not the kitchen's to hurry any more.
  EXPECT_EQ(painted.colour_of("┌ #1001"), green) << painted.text;
  EXPECT_EQ(painted.text.find("#1000 IN_PROGRESS LATE") != std::string::npos,
            GetParam().late_word)
      << painted.text;
  EXPECT_EQ(painted.text.find("#1001 DONE LATE"), std::string::npos) << painted.text;
}

INSTANTIATE_TEST_SUITE_P(
    Board, DisplayCardMarks,
    testing::Values(MarkCase{"OnTime", {}, 39, false},
                    MarkCase{"Warned", {"--warn", "0", "--late", "60"}, 33, false},
                    MarkCase{"Late", {"--warn", "0", "--late", "0"}, 31, true}),
    [](const testing::TestParamInfo<MarkCase>& param) { return std::string(param.param.name); });

TEST_F(TmuxBoard, HeaderDropsTheDiagnosticOnceTheConnectionIsBack) {
  start({kUtf8});
  // Wide enough for the whole header of a lost connection.
  tmux({"resize-window", "-t", "board", "-x", "200", "-y", "30"});
  int port = server.port();
  server.stop();
  auto header = [&] { return lines_of(screen()).at(0); };
  ASSERT_TRUE(eventually([&] { return header().find("Error: ") != std::string::npos; }))
      << screen();
  ChildOptions restart;
  restart.argv = {binary_path("server"), std::to_string(port)};
  restart.env = {{"ORDERBOARD_CREDENTIALS", server.credentials_path()}};
  ChildProcess second(restart);
  ASSERT_TRUE(eventually([&] { return header().find(" connected ") != std::string::npos; }))
      << screen() << second.stderr_text();
  EXPECT_EQ(header().find("Error"), std::string::npos) << header();
  terminate_display();
  EXPECT_TRUE(wait_for_exit(0)) << screen();
  second.kill(SIGTERM);
  second.wait_exit();
}

// A kiosk whose account the restarted server no longer has keeps waiting,
// and says why in its header, instead of going dark.
TEST_F(TmuxBoard, WaitsForServerWithTheReasonWhenItsLoginIsRefusedAfterARestart) {
  start({kUtf8});
  const std::string port = server.port_text();
  server.stop();
  ASSERT_TRUE(wait_for_screen("server stopping")) << screen();
  TempDir other;
  ChildOptions restart;
  restart.argv = {binary_path("server"), port};
  restart.env = {{"ORDERBOARD_CREDENTIALS", write_credentials(other, {{"bob", "other"}})}};
  ChildProcess second(restart);
  ASSERT_TRUE(wait_for_screen(" waiting for server  invalid username/password")) << screen();
  EXPECT_EQ(screen().find("display exited"), std::string::npos) << screen();
  second.kill(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0);
}

}  // namespace
