// The web side's logins against the real server: a reload (SIGHUP) that
// lands in the middle of a slow password check, how many sessions one
// account may hold, and the reload's count of what it closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "files.h"
#include "http_client.h"
#include "waiting.h"

namespace {

using TestSupport::HttpHeaders;
using TestSupport::HttpResponse;
using TestSupport::Seconds;
using TestSupport::WebServer;
using Env = WebServer::Pairs;

const std::string kJson = "application/json";
const std::string kOrder = R"({"items":[{"item_id":1,"description":"tea","quantity":1}]})";

// bcrypt at cost 13 takes about half a second here: long enough for a
// reload to land while it runs, short enough for a quick test.
std::string slow_hash(const std::string& password) {
  return TestSupport::hash_password(password, "$2b$", 13);
}

std::string line_of(const std::string& user, const std::string& hash) {
  return user + ":" + hash + "\n";
}

// Replaces the server's credential file by content (a rename, as the
// accounts program does), sends SIGHUP and waits for the reload's line;
// returns it.
std::string reload(WebServer& web, const std::string& content) {
  TestSupport::ServerProcess& server = web.process();
  const std::string path = server.credentials_path();
  const std::size_t before = server.stderr_text().size();
  {
    std::ofstream out(path + ".new", std::ios::trunc);
    out << content;
  }
  EXPECT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  server.process().kill(SIGHUP);
  std::string line;
  EXPECT_TRUE(TestSupport::eventually([&] {
    const std::string added = server.stderr_text().substr(before);
    const std::size_t at = added.find("Reloaded ");
    if (at == std::string::npos || added.find('\n', at) == std::string::npos) return false;
    line = added.substr(at, added.find('\n', at) - at);
    return true;
  }, Seconds(20))) << server.stderr_text();
  return line;
}

// Line index of the credential file (the support writes one per account).
std::string current_line(WebServer& web, int index) {
  std::ifstream in(web.process().credentials_path());
  std::string line;
  for (int i = 0; i <= index; ++i) std::getline(in, line);
  return line + "\n";
}

int post_order(WebServer& web, const std::string& user, const std::string& password) {
  const auto response = TestSupport::http_request(
      web.http_port(), "POST", "/api/orders",
      {{"Authorization", TestSupport::basic_authorization(user, password)}, {"Content-Type", kJson}},
      kOrder, Seconds(20));
  return response ? response->status : 0;
}

// A form login; the session cookie ("name=token") or "" when none was set.
std::string form_login(WebServer& web, const std::string& user, const std::string& password,
                       int* status = nullptr) {
  const auto response = TestSupport::http_request(
      web.http_port(), "POST", "/api/login",
      {{"Content-Type", kJson}, {"X-Orderboard-Request", "1"}},
      R"({"user":")" + user + R"(","password":")" + password + R"("})", Seconds(20));
  if (status != nullptr) *status = response ? response->status : 0;
  if (!response || response->status != 200) return "";
  const std::string cookie = response->header("set-cookie");
  return cookie.substr(0, cookie.find(';'));
}

// Whose session the cookie is now ("" for none).
std::string session_user(WebServer& web, const std::string& cookie) {
  const auto body = TestSupport::json_of(
      TestSupport::http_request(web.http_port(), "GET", "/api/session", {{"Cookie", cookie}}));
  return body.contains("user") && body["user"].is_string() ? body["user"].get<std::string>() : "";
}

// The request's check is well into its half second of hashing when the
// reload comes (200 ms after it was sent), and the new accounts hash fast,
// so the reload is over before the check.
constexpr auto kIntoTheHash = std::chrono::milliseconds(200);

TEST(HttpAuthEndToEnd, AReloadDuringASlowHashLeavesTheOldPasswordRefused) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  reload(web, line_of("alice", slow_hash("old")));
  auto raced = std::async(std::launch::async, [&] { return post_order(web, "alice", "old"); });
  std::this_thread::sleep_for(kIntoTheHash);
  reload(web, line_of("alice", TestSupport::hash_password("new")));
  // Checked against the old accounts, it could only be answered as checked
  // again against the new ones; it must not be remembered in any case.
  const int raced_status = raced.get();
  EXPECT_EQ(raced_status, 401) << "the reload came too late to race the check";
  EXPECT_EQ(post_order(web, "alice", "old"), 401);
  EXPECT_EQ(post_order(web, "alice", "new"), 201);
}

TEST(HttpAuthEndToEnd, AFormLoginRacingAPasswordChangeGetsNoSessionThatSurvivesTheReload) {
  WebServer web;
  ASSERT_TRUE(web.ready());
  reload(web, line_of("alice", slow_hash("old")));
  int status = 0;
  auto raced = std::async(std::launch::async, [&] { return form_login(web, "alice", "old", &status); });
  std::this_thread::sleep_for(kIntoTheHash);
  reload(web, line_of("alice", TestSupport::hash_password("new")));
  const std::string cookie = raced.get();
  EXPECT_EQ(status, 401) << "the reload came too late to race the check";
  if (!cookie.empty()) {
    EXPECT_EQ(session_user(web, cookie), "");
  }
  EXPECT_EQ(form_login(web, "alice", "old"), "");
  EXPECT_EQ(session_user(web, form_login(web, "alice", "new")), "alice");
}

// One line for the whole reload, every kind of session it closed counted.
TEST(HttpAuthEndToEnd, TheReloadLineCountsEverySessionItClosed) {
  WebServer web(Env{}, {{"alice", "secret"}, {"bob", "other"}});
  ASSERT_TRUE(web.ready());
  auto updater = web.tcp("UPDATER");
  auto display = web.tcp("DISPLAY");
  const std::string alice_web[] = {form_login(web, "alice", "secret"), form_login(web, "alice", "secret")};
  const std::string bob_web = form_login(web, "bob", "other");
  ASSERT_NE(bob_web, "");
  const std::string bob_line = current_line(web, 1);
  const std::string path = web.process().credentials_path();
  EXPECT_EQ(reload(web, line_of("alice", TestSupport::hash_password("changed")) + bob_line),
            "Reloaded " + path + ": 2 accounts, 1 updater, 1 display, 2 web sessions closed");
  EXPECT_TRUE(updater->peer_closed());
  EXPECT_TRUE(display->peer_closed());
  for (const std::string& cookie : alice_web) EXPECT_EQ(session_user(web, cookie), "");
  EXPECT_EQ(session_user(web, bob_web), "bob");
  EXPECT_EQ(reload(web, current_line(web, 0) + bob_line),
            "Reloaded " + path + ": 2 accounts, no sessions closed");
  EXPECT_EQ(session_user(web, bob_web), "bob");
}

// ORDERBOARD_HTTP_SESSIONS_PER_ACCOUNT: the next login of an account at
// its limit ends that account's session unused longest, nobody else's.
TEST(HttpAuthEndToEnd, AnAccountAtItsSessionLimitLosesItsOwnOldestSession) {
  WebServer web(Env{{"ORDERBOARD_HTTP_SESSIONS_PER_ACCOUNT", "2"}},
                {{"alice", "secret"}, {"bob", "other"}});
  ASSERT_TRUE(web.ready());
  const std::string bob = form_login(web, "bob", "other");
  const std::string first = form_login(web, "alice", "secret");
  const std::string second = form_login(web, "alice", "secret");
  const std::string third = form_login(web, "alice", "secret");
  EXPECT_EQ(session_user(web, first), "");
  EXPECT_EQ(session_user(web, second), "alice");
  EXPECT_EQ(session_user(web, third), "alice");
  EXPECT_EQ(session_user(web, bob), "bob");
}

}  // namespace
