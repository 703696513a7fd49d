// Refused logins against the real server. The rules of the credential field
// itself are CredentialTable's (credentials_test); here each refusal must
// reach the peer as the one ERROR reply, close the connection, leave one
// audit line and nothing else in the log (never the password), and leave a
// logged-in bystander alone. Logins that break the protocol
// instead are in protocol_errors_test.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "network.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using namespace TestSupport;

// Distinctive, so that it can be searched for in everything the server says.
const std::string kPassword = "Tr0ub4dor-and-3";
const std::string kRight = "alice/" + kPassword;

struct RefusedLogin {
  std::string name;
  std::string bytes;  // everything the peer sends
  std::string audit;  // its audit line up to " from "
};

class LoginEndToEnd : public ::testing::TestWithParam<RefusedLogin> {};

TEST_P(LoginEndToEnd, RefusalIsOneErrorReplyThenTheEndAndOneAuditLine) {
  ServerOptions options;
  options.accounts = {{"alice", kPassword}, {"bob", "other"}};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  Connection bystander(server.port());
  ASSERT_EQ(bystander.request("LOGIN|UPDATER|" + kRight), "OK|successful login");

  Connection peer(server.port());
  ASSERT_TRUE(peer.connected());
  peer.send_raw(GetParam().bytes);
  ::shutdown(peer.fd(), SHUT_WR);
  std::string replies;
  while (auto reply = peer.receive(Seconds(5))) replies += *reply + "\n";
  EXPECT_EQ(replies, "ERROR|invalid username/password\n");
  EXPECT_TRUE(peer.peer_closed());

  EXPECT_EQ(bystander.request("ORDER_NEW|1,NEW,1:1:NEW:a:1"), "OK|Created order id 1000");
  const std::string logged = diagnostics_so_far(server);
  EXPECT_EQ(logged, "");
  const std::vector<std::string> audit = TestSupport::audit_lines_so_far(server);
  ASSERT_EQ(audit.size(), 2u) << server.stderr_text();
  EXPECT_EQ(audit[0].substr(0, audit[0].find(" from ")), "login accepted: user alice, mode UPDATER,");
  EXPECT_EQ(audit[1].substr(0, audit[1].find(" from ")), GetParam().audit);
  EXPECT_EQ(audit[1].rfind(" from 127.0.0.1:"), audit[1].find(" from ")) << audit[1];
  EXPECT_EQ(server.stderr_text().find(kPassword), std::string::npos) << server.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginEndToEnd,
    ::testing::Values(
        RefusedLogin{"WrongPassword", frame("LOGIN|UPDATER|alice/wrong"), "login refused: user alice, mode UPDATER,"},
        RefusedLogin{"WrongPasswordAsDisplay", frame("LOGIN|DISPLAY|alice/wrong"), "login refused: user alice, mode DISPLAY,"},
        RefusedLogin{"UnknownUser", frame("LOGIN|UPDATER|carol/" + kPassword), "login refused: unknown user (5 bytes), mode UPDATER,"},
        RefusedLogin{"OtherUsersPassword", frame("LOGIN|UPDATER|bob/" + kPassword), "login refused: user bob, mode UPDATER,"},
        RefusedLogin{"UserInOtherCase", frame("LOGIN|UPDATER|Alice/" + kPassword), "login refused: unknown user (5 bytes), mode UPDATER,"},
        // The server passes the field on as it came: nothing trimmed.
        RefusedLogin{"TrailingBlankAsDisplay", frame("LOGIN|DISPLAY|" + kRight + " "), "login refused: user alice, mode DISPLAY,"},
        RefusedLogin{"LeadingBlank", frame("LOGIN|UPDATER| " + kRight), "login refused: unknown user (6 bytes), mode UPDATER,"},
        RefusedLogin{"ExtraSlash", frame("LOGIN|UPDATER|" + kRight + "/"), "login refused: user alice, mode UPDATER,"},
        RefusedLogin{"EmptyCredentials", frame("LOGIN|UPDATER|"), "login refused: unknown user (0 bytes), mode UPDATER,"},
        RefusedLogin{"EmptyCredentialsAsDisplay", frame("LOGIN|DISPLAY|"), "login refused: unknown user (0 bytes), mode DISPLAY,"},
        RefusedLogin{"PasswordWithoutUser", frame("LOGIN|UPDATER|" + kPassword), "login refused: unknown user (0 bytes), mode UPDATER,"},
        RefusedLogin{"PasswordAsUserAndPassword",
                     frame("LOGIN|UPDATER|" + kPassword + "/" + kPassword),
                     "login refused: unknown user (15 bytes), mode UPDATER,"},
        // A refused connection ends: a second try on it gets no answer.
        RefusedLogin{"PasswordWithOneCharacterMoreThenTheRightOne",
                     frame("LOGIN|UPDATER|" + kRight + "x") + frame("LOGIN|UPDATER|" + kRight),
                     "login refused: user alice, mode UPDATER,"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
