// The pages' sessions across restarts of the real server, over real
// sockets: a password login and a device token's carry on after a clean
// stop and after SIGKILL, with a database or a state directory alone;
// Bearer tokens; a removed token's session ends at the reload; the start
// refuses a state it cannot trust.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "http_client.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "store/sqlite.h"
#include "waiting.h"

namespace {

using nlohmann::json;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::HttpHeaders;
using TestSupport::HttpResponse;
using TestSupport::Seconds;
using TestSupport::ServerOptions;
using TestSupport::ServerProcess;
using TestSupport::TempDir;

// The result of one finished command: its exit status, then what it wrote to each stream, kept
// apart because the tests compare them separately.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the accounts binary to its end with input on its stdin, which is where a password goes
// ("secret\n") instead of into args. The exit is awaited before the texts are taken, so they come
// from a finished process.
RunResult accounts(const std::vector<std::string>& args, const std::string& input = "") {
  ChildOptions options;
  options.argv = {TestSupport::binary_path("accounts")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_text = input;
  ChildProcess p(options);
  const int status = p.wait_exit();
  return {status, p.stdout_text(), p.stderr_text()};
}

// The "error" text of a JSON answer. A body that is no object, or has no such member, gives "no
// error", so a comparison fails with a readable text instead of an exception. json_of needs no
// using here: it is found through the namespace of HttpResponse, TestSupport.
std::string error_of(const std::optional<HttpResponse>& response) {
  const json body = json_of(response);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "no error";
}

// The cookie's token in a login's answer ("" without one).
std::string session_token(const std::optional<HttpResponse>& response) {
  if (!response) return "";
  const std::string cookie = response->header("set-cookie");
  const std::string name = "orderboard_session=";
  // rfind with position 0 can match at the start alone, so this is a prefix test: a cookie of
  // another name counts as no token.
  if (cookie.rfind(name, 0) != 0) return "";
  // The name with its "=" is 19 characters, so a token of 64 has its ";" at 83, and 83 - 19 gives
  // the length. With no ";" find returns npos, the count becomes huge and substr takes the rest of
  // the header.
  return cookie.substr(name.size(), cookie.find(';') - name.size());
}

// The smallest order the tests post: one item and no station, enough for a 201.
const char* const kOrder = R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})";

// A folder with the accounts (alice, and a device token of hers) and the
// server's state, kept across its runs on new ports.
class Site {
 public:
  // Fills the credentials file by running the real accounts command, so a server started later
  // reads what that command writes. The watcher account has the display mode alone, which makes
  // its token one that must be refused. The checks are EXPECT because ASSERT returns a value-less
  // result and cannot be used in a constructor.
  Site() {
    credentials_ = dir_.file("credentials");
    EXPECT_EQ(accounts({"add", credentials_, "alice"}, "secret\n").status, 0);
    EXPECT_EQ(accounts({"add", "--modes", "display", credentials_, "watcher"}, "look\n").status, 0);
    const RunResult made = accounts({"token", "add", credentials_, "alice", "bump-1"});
    EXPECT_EQ(made.status, 0) << made.err;
    // The first line of the command's output is the token's text. Without a newline find gives
    // npos and the whole output is taken.
    token_ = made.out.substr(0, made.out.find('\n'));
    const RunResult watcher = accounts({"token", "add", credentials_, "watcher", "wall"});
    watcher_token_ = watcher.out.substr(0, watcher.out.find('\n'));
  }
  const std::string& credentials() const { return credentials_; }
  const std::string& token() const { return token_; }
  const std::string& watcher_token() const { return watcher_token_; }
  // A path inside the Site's own folder. An empty name gives the folder as a prefix that a file
  // name can follow directly, which the checks on session.key rely on.
  std::string file(const std::string& name) const { return dir_.file(name); }

  // The server on new ports with these settings (ORDERBOARD_HTTP added).
  std::unique_ptr<ServerProcess> start(std::vector<std::pair<std::string, std::string>> env) {
    // The port is stored before the server exists, and the request helpers below read it from
    // there. They therefore talk to the server started last; with two running, the earlier one can
    // no longer be reached through this Site.
    http_port_ = TestSupport::free_port();
    ServerOptions options;
    options.credentials_file = credentials_;
    options.env = std::move(env);
    options.env.emplace_back("ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(http_port_));
    return std::make_unique<ServerProcess>(options);
  }
  int http_port() const { return http_port_; }

  std::optional<HttpResponse> request(const std::string& method, const std::string& target,
                                      const HttpHeaders& headers = {}, const std::string& body = "") {
    return TestSupport::http_request(http_port_, method, target, headers, body);
  }
  // Posts body as it is, so a test can send a password login, a token login or a malformed one.
  // Like order_with_cookie it adds the X-Orderboard-Request header; order_with_bearer goes without
  // it and is accepted all the same.
  std::optional<HttpResponse> log_in(const json& body) {
    return request("POST", "/api/login",
                   {{"Content-Type", "application/json"}, {"X-Orderboard-Request", "1"}}, body.dump());
  }
  // GET /api/session with the cookie of token.
  json session(const std::string& token) {
    return json_of(request("GET", "/api/session", {{"Cookie", "orderboard_session=" + token}}));
  }
  // Places kOrder as the page would, with the session cookie as its sole proof of login. A 201
  // therefore shows that the session is alive, and an error tells why it is not.
  std::optional<HttpResponse> order_with_cookie(const std::string& token) {
    return request("POST", "/api/orders",
                   {{"Content-Type", "application/json"},
                    {"X-Orderboard-Request", "1"},
                    {"Cookie", "orderboard_session=" + token}},
                   kOrder);
  }
  // Places kOrder with the device token itself and no cookie, so it works without a login before
  // it and does not depend on a session.
  std::optional<HttpResponse> order_with_bearer(const std::string& token) {
    return request("POST", "/api/orders",
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}, kOrder);
  }

 private:
  TempDir dir_;
  std::string credentials_;
  std::string token_;
  std::string watcher_token_;
  int http_port_ = 0;
};

// Counts the stored sessions while the server may still be running. The read-only flag means the
// probe neither writes nor creates a missing file. An SQLite error, such as a file or table not
// there yet, becomes -1, which equals no expected count, so a polling caller just tries again.
std::int64_t sessions_in(const std::string& path) {
  try {
    Sqlite::Connection db(path, SQLITE_OPEN_READONLY);
    return db.query_int("SELECT count(*) FROM web_sessions");
  } catch (const Sqlite::Error&) {
    return -1;
  }
}

// One way to stop and restart: where the sessions are kept, and the signal that ends the first
// server. SIGTERM lets it shut down cleanly, SIGKILL cannot be caught.
struct Restart {
  // Becomes the last part of the test's name, so it may hold nothing but letters, digits and
  // underscores.
  const char* name;
  bool database;  // else a state directory alone
  int signal;
};

class PageSessionsRestartEndToEnd : public ::testing::TestWithParam<Restart> {};

// Logs in twice on a first server, ends it by the parameter's signal, looks at what it left on
// disk, then starts a second one with the same settings and uses the old cookies on it. Nobody
// logs in again: success after the restart can come from the stored state alone.
TEST_P(PageSessionsRestartEndToEnd, PasswordAndDeviceLoginsCarryOnWithoutInput) {
  Site site;
  const std::string state = site.file("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  std::vector<std::pair<std::string, std::string>> env;
  std::string table;
  // table is the SQLite file that holds web_sessions. With a database the sessions live inside
  // orders.db next to the orders; with a state directory they get a file of their own,
  // web-sessions.db.
  if (GetParam().database) {
    env.emplace_back("ORDERBOARD_DATABASE", site.file("orders.db"));
    table = site.file("orders.db");
  } else {
    env.emplace_back("ORDERBOARD_STATE_DIRECTORY", state);
    table = state + "/web-sessions.db";
  }
  std::string person, device;
  {
    auto server = site.start(env);
    ASSERT_TRUE(server->ready());
    // The line comes after the one ready() waits for.
    EXPECT_TRUE(server->wait_for_stderr("Web sessions kept in " + table + ": 0 sessions restored\n"))
        << server->stderr_text();
    person = session_token(site.log_in({{"user", "alice"}, {"password", "secret"}}));
    const auto by_device = site.log_in({{"token", site.token()}});
    // The answer is kept whole here because the device login has to name its account: the request
    // carried a token and no user.
    ASSERT_EQ(by_device->status, 200);
    EXPECT_EQ(json_of(by_device)["user"], "alice");
    device = session_token(by_device);
    ASSERT_EQ(person.size(), 64u);
    ASSERT_EQ(device.size(), 64u);
    EXPECT_EQ(site.order_with_bearer(site.token())->status, 201);
    // After SIGTERM there is no such wait: the stop itself must leave both sessions on disk, which
    // the count of 2 restored sessions checks later.
    if (GetParam().signal == SIGKILL) {
      // A crash keeps what the session writer had written: both, within a
      // moment of the logins.
      ASSERT_TRUE(TestSupport::eventually([&] { return sessions_in(table) == 2; }, Seconds(5)));
    }
    server->process().kill(GetParam().signal);
    // The process must be gone before its files are inspected, and before a second server opens
    // the same ones.
    server->process().wait_exit();
    // Only keyed digests on disk: neither the cookies' tokens nor the device's.
    for (const std::string& secret : {person, device, site.token()}) {
      Sqlite::Connection db(table, SQLITE_OPEN_READONLY);
      // Both columns are joined so that one search covers them. The count is 0 if no row holds the
      // searched text in either.
      auto row = db.prepare("SELECT count(*) FROM web_sessions WHERE instr(session_key || entry, ?1) > 0");
      // Skips four characters, the length of a device token's "obt_", and looks for the next 32. A
      // piece from the middle is found even if a token were stored without its start or its end.
      ASSERT_TRUE(row.bind(1, secret.substr(4, 32)).step());
      EXPECT_EQ(row.column_int(0), 0);
    }
    if (!GetParam().database) {
      EXPECT_EQ(TestSupport::file_mode(table), 0600u);
    }
    // The key lies in the Site's folder beside orders.db, or in the state directory beside
    // web-sessions.db. Owner-only access is required in both cases.
    EXPECT_EQ(TestSupport::file_mode((GetParam().database ? site.file("") : state + "/") + "session.key"), 0600u);
  }
  // The same settings on new ports. Two sessions are expected back, one for each login: the order
  // placed with the Bearer token left none behind.
  auto server = site.start(env);
  ASSERT_TRUE(server->ready());
  // The line comes after the one ready() waits for.
  EXPECT_TRUE(server->wait_for_stderr("Web sessions kept in " + table + ": 2 sessions restored\n"))
      << server->stderr_text();
  // Compared as a whole object, so an "ended" member beside the right user would fail too.
  EXPECT_EQ(site.session(person), json({{"user", "alice"}}));
  EXPECT_EQ(site.session(device), json({{"user", "alice"}}));
  EXPECT_EQ(site.order_with_cookie(person)->status, 201);
  EXPECT_EQ(site.order_with_cookie(device)->status, 201);
  EXPECT_EQ(site.order_with_bearer(site.token())->status, 201);
}

// Both places to keep sessions crossed with both ways to stop, four tests in total. The lambda
// names them, as in
// Ways/PageSessionsRestartEndToEnd.PasswordAndDeviceLoginsCarryOnWithoutInput/DatabaseCrash.
INSTANTIATE_TEST_SUITE_P(Ways, PageSessionsRestartEndToEnd,
                         ::testing::Values(Restart{"DatabaseStop", true, SIGTERM},
                                           Restart{"DatabaseCrash", true, SIGKILL},
                                           Restart{"StateDirectoryStop", false, SIGTERM},
                                           Restart{"StateDirectoryCrash", false, SIGKILL}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without a database or a state directory nothing is written: a restart
// ends every session, and the page is told so.
TEST(PageSessionsEndToEnd, WithoutAPlaceToKeepThemARestartEndsSessions) {
  Site site;
  std::string person;
  {
    auto server = site.start({});
    ASSERT_TRUE(server->ready());
    EXPECT_EQ(server->stderr_text().find("Web sessions kept"), std::string::npos);
    person = session_token(site.log_in({{"user", "alice"}, {"password", "secret"}}));
  }
  auto server = site.start({});
  // The cookie is well formed but this process never issued it. The answer gives a null user plus
  // the reason, and an order with the same cookie is refused with that reason in its error.
  EXPECT_EQ(site.session(person), json({{"user", nullptr}, {"ended", "not known to this server"}}));
  EXPECT_EQ(error_of(site.order_with_cookie(person)), "session ended: not known to this server, log in again");
  // An empty cookie names no session that could have ended, so the answer has no "ended" member.
  EXPECT_EQ(site.session(""), json({{"user", nullptr}}));
  // The stream is good only if the file could be opened, so this shows that no key file was
  // created.
  EXPECT_FALSE(std::ifstream(site.file("session.key")).good());
}

// One account with two sessions, one from the device token and one from the password. Removing the
// token must close the first and leave the second, which shows that a session is tied to the login
// that made it and not just to the account.
TEST(PageSessionsEndToEnd, ARemovedTokensSessionsEndAtTheReload) {
  Site site;
  auto server = site.start({{"ORDERBOARD_DATABASE", site.file("orders.db")}});
  ASSERT_TRUE(server->ready());
  const std::string device = session_token(site.log_in({{"token", site.token()}}));
  const std::string person = session_token(site.log_in({{"user", "alice"}, {"password", "secret"}}));
  ASSERT_EQ(site.order_with_bearer(site.token())->status, 201);
  // Changes the file on disk while the server runs; the command does not reach the server, which
  // learns of it at the SIGHUP below.
  const RunResult removed = accounts({"token", "remove", site.credentials(), "bump-1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "Deleting device token bump-1; its sessions end when the server reloads\n");
  // Until the reload the server goes on with the tokens it read.
  EXPECT_EQ(site.session(device), json({{"user", "alice"}}));
  server->process().kill(SIGHUP);
  ASSERT_TRUE(server->wait_for_stderr("Reloaded ")) << server->stderr_text();
  // The numbers follow from the Site: alice and watcher are the 2 accounts, watcher's token "wall"
  // is the 1 left, and the device login is the 1 session closed. The Bearer order above adds none
  // to that.
  EXPECT_NE(server->stderr_text().find("Reloaded " + site.credentials() +
                                       ": 2 accounts, 1 device token, 1 web session closed\n"),
            std::string::npos)
      << server->stderr_text();
  EXPECT_EQ(site.session(device), json({{"user", nullptr}, {"ended", "device token removed"}}));
  EXPECT_EQ(error_of(site.order_with_cookie(device)), "session ended: device token removed, log in again");
  const auto bearer = site.order_with_bearer(site.token());
  EXPECT_EQ(bearer->status, 401);
  // A removed token sent as Bearer gets the wording of a failed password, while the same token
  // posted to the login gets "invalid device token".
  EXPECT_EQ(error_of(bearer), "invalid username/password");
  EXPECT_EQ(error_of(site.log_in({{"token", site.token()}})), "invalid device token");
  EXPECT_EQ(site.session(person), json({{"user", "alice"}}));  // the password's session goes on
}

// A token counts as a login: audited as "HTTP token" (never with the
// token's text), refused for an account without the updater's right.
TEST(PageSessionsEndToEnd, TokenLoginsAreAuditedAndRefusedLikePasswords) {
  Site site;
  auto server = site.start({});
  ASSERT_TRUE(server->ready());
  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  };
  // Has the shape of a real token but belongs to nobody. It is 4 + 64 = 68 characters, the size
  // the audit line gives in place of the text.
  const std::string unknown = "obt_" + std::string(64, '0');
  // The first and last bodies are malformed and answered 400; the two in the middle are readable
  // logins that are refused with 401. No row may set a cookie. The unknown token and the one
  // without the right get the same text, so the answer does not tell them apart.
  const Case cases[] = {
      {"NotAString", {{"token", 5}}, 400, "token: must be a string"},
      {"Unknown", {{"token", unknown}}, 401, "invalid device token"},
      {"NoUpdaterRight", {{"token", site.watcher_token()}}, 401, "invalid device token"},
      {"NeitherShape", {{"name", "alice"}}, 400, "user: missing"},
  };
  for (const Case& c : cases) {
    const auto response = site.log_in(c.body);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(error_of(response), c.error) << c.name;
    EXPECT_EQ(response->header("set-cookie"), "") << c.name;
  }
  EXPECT_EQ(site.order_with_bearer(site.watcher_token())->status, 401);
  ASSERT_EQ(site.log_in({{"token", site.token()}})->status, 200);
  const std::vector<std::string> audit = TestSupport::audit_lines_so_far(*server);
  // Four lines: the unknown token, watcher's login, watcher's Bearer order and alice's login, in
  // that order. The two 400 answers leave no line, since they never became a login attempt.
  ASSERT_EQ(audit.size(), 4u) << server->stderr_text();
  // The client's port follows and changes from run to run, so the lines are compared as prefixes.
  const std::string from = ", mode HTTP token, from 127.0.0.1:";
  EXPECT_EQ(audit[0].rfind("login refused: unknown user (68 bytes)" + from, 0), 0u) << audit[0];
  EXPECT_EQ(audit[1].rfind("login refused: no right to UPDATER: user watcher" + from, 0), 0u) << audit[1];
  EXPECT_EQ(audit[2].rfind("login refused: no right to UPDATER: user watcher" + from, 0), 0u) << audit[2];
  EXPECT_EQ(audit[3].rfind("login accepted: user alice" + from, 0), 0u) << audit[3];
  for (const std::string& secret : {site.token(), site.watcher_token(), unknown}) {
    // Searches without the leading "obt_", so a token logged without its start would be found as
    // well.
    EXPECT_EQ(server->stderr_text().find(secret.substr(4)), std::string::npos);
  }
  // What a token does is done as its account, as with the password.
  const auto created = site.order_with_bearer(site.token());
  ASSERT_EQ(created->status, 201);
  const int id = json_of(created)["order_id"].get<int>();
  const auto voided = site.request("POST", "/api/orders/" + std::to_string(id) + "/void",
                                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + site.token()}},
                                   R"({"reason":"rung in twice"})");
  ASSERT_EQ(voided->status, 200) << voided->body;
  EXPECT_TRUE(server->wait_for_stderr("void: order " + std::to_string(id) + ", user alice, from 127.0.0.1:"))
      << server->stderr_text();
}

// One reason for the server not to start. Both members are functions because the paths they use
// lie in the Site's folder, which exists only once the test has made its Site.
struct StartRefusal {
  const char* name;
  // Prepares the site and returns the settings.
  std::function<std::vector<std::pair<std::string, std::string>>(Site& site)> prepare;
  std::function<std::string(Site& site)> error;  // the one line, without "Error: "
};

class PageSessionsStartEndToEnd : public ::testing::TestWithParam<StartRefusal> {};

// Runs the server as a plain child process, since here it is meant to exit and not to become
// ready. Status 1 and the complete stderr are compared, so a second line of output fails the test
// too.
TEST_P(PageSessionsStartEndToEnd, RefusesWithOneErrorLine) {
  Site site;
  auto env = GetParam().prepare(site);
  ChildOptions options;
  options.argv = {TestSupport::binary_path("server"), std::to_string(TestSupport::free_port())};
  options.env = env;
  options.env.emplace_back("ORDERBOARD_CREDENTIALS", site.credentials());
  options.env.emplace_back("ORDERBOARD_HTTP", "127.0.0.1:" + std::to_string(TestSupport::free_port()));
  ChildProcess server(options);
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.stderr_text(), "Error: " + GetParam().error(site) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageSessionsStartEndToEnd,
    ::testing::Values(
        StartRefusal{"EmptyStateDirectory",
                     [](Site&) { return std::vector<std::pair<std::string, std::string>>{{"ORDERBOARD_STATE_DIRECTORY", ""}}; },
                     [](Site&) { return std::string("ORDERBOARD_STATE_DIRECTORY: must not be empty"); }},
        StartRefusal{"MissingStateDirectory",
                     [](Site& site) {
                       // The folder is not created, so a mistyped path stops the start.
                       return std::vector<std::pair<std::string, std::string>>{
                           {"ORDERBOARD_STATE_DIRECTORY", site.file("nowhere")}};
                     },
                     [](Site& site) {
                       return "ORDERBOARD_STATE_DIRECTORY: cannot use folder " + site.file("nowhere") +
                              ": No such file or directory";
                     }},
        StartRefusal{"KeyReadableByOthers",
                     [](Site& site) {
                       // The stream is a temporary and closes at the end of this statement, so the
                       // key is on disk before the server runs. The mode is set afterwards by
                       // chmod, because that is not subject to the umask; 0644 lets group and
                       // others read.
                       std::ofstream(site.file("session.key")) << std::string(64, 'a') << "\n";
                       ::chmod(site.file("session.key").c_str(), 0644);
                       return std::vector<std::pair<std::string, std::string>>{
                           {"ORDERBOARD_DATABASE", site.file("orders.db")}};
                     },
                     [](Site& site) {
                       // The key is looked for beside the database here, yet the message starts
                       // with the name of the state directory setting.
                       return "ORDERBOARD_STATE_DIRECTORY: " + site.file("session.key") +
                              ": can be read by group or others (make it 0600)";
                     }},
        StartRefusal{"NoSessionsFile",
                     [](Site& site) {
                       { Sqlite::Connection(site.file("web-sessions.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).exec("CREATE TABLE t (a)"); }
                       // The file made above is a readable SQLite database, but its one table is
                       // not the server's. Its connection was a temporary and is closed by now.
                       // The server must refuse such a file instead of adding its own table to it.
                       return std::vector<std::pair<std::string, std::string>>{
                           {"ORDERBOARD_STATE_DIRECTORY", site.file("")}};
                     },
                     [](Site& site) {
                       return "web sessions: " + site.file("") + "web-sessions.db: not a sessions file of this server";
                     }},
        StartRefusal{"MalformedTokensFile",
                     [](Site& site) {
                       std::ofstream(site.credentials() + ".tokens") << "bump-1:alice\n";
                       // No settings are needed: the tokens file is found from the credentials
                       // path, by adding ".tokens".
                       return std::vector<std::pair<std::string, std::string>>{};
                     },
                     [](Site& site) { return site.credentials() + ".tokens:1: expected NAME:USER:sha256:HEX"; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A tokens file that does not load refuses the whole reload: accounts and
// tokens stay as they were.
TEST(PageSessionsEndToEnd, ATokensFileThatDoesNotLoadLeavesTheReloadUndone) {
  Site site;
  auto server = site.start({});
  ASSERT_TRUE(server->ready());
  const std::string device = session_token(site.log_in({{"token", site.token()}}));
  std::ofstream(site.credentials() + ".tokens", std::ios::app) << "broken\n";
  server->process().kill(SIGHUP);
  ASSERT_TRUE(server->wait_for_stderr("Error: reload refused")) << server->stderr_text();
  EXPECT_NE(server->stderr_text().find("Error: reload refused, the accounts stay as they were: " +
                                       site.credentials() + ".tokens:4: expected NAME:USER:sha256:HEX\n"),
            std::string::npos)
      << server->stderr_text();
  // Both uses of the token still work: the session opened before the refused reload and a new
  // request with the token itself.
  EXPECT_EQ(site.session(device), json({{"user", "alice"}}));
  EXPECT_EQ(site.order_with_bearer(site.token())->status, 201);
}

}  // namespace
