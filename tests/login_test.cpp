// Refused logins against the real server. The rules of the credential field
// itself are CredentialTable's (credentials_test); here each refusal must
// reach the peer as the one ERROR reply, close the connection, log nothing
// and leave a logged-in bystander alone. Logins that break the protocol
// instead are in protocol_errors_test.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "test_support.h"

namespace {

using namespace TestSupport;

// Distinctive, so that it can be searched for in everything the server says.
const std::string kPassword = "Tr0ub4dor-and-3";
const std::string kRight = "alice/" + kPassword;

struct RefusedLogin {
  std::string name;
  std::string bytes;  // everything the peer sends
};

class LoginEndToEnd : public ::testing::TestWithParam<RefusedLogin> {};

TEST_P(LoginEndToEnd, RefusalIsOneErrorReplyThenTheEndAndNothingLogged) {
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
  EXPECT_EQ(server.stderr_text().find(kPassword), std::string::npos) << server.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginEndToEnd,
    ::testing::Values(
        RefusedLogin{"WrongPassword", frame("LOGIN|UPDATER|alice/wrong")},
        RefusedLogin{"WrongPasswordAsDisplay", frame("LOGIN|DISPLAY|alice/wrong")},
        RefusedLogin{"UnknownUser", frame("LOGIN|UPDATER|carol/" + kPassword)},
        RefusedLogin{"OtherUsersPassword", frame("LOGIN|UPDATER|bob/" + kPassword)},
        RefusedLogin{"UserInOtherCase", frame("LOGIN|UPDATER|Alice/" + kPassword)},
        // The server passes the field on as it came: nothing trimmed.
        RefusedLogin{"TrailingBlankAsDisplay", frame("LOGIN|DISPLAY|" + kRight + " ")},
        RefusedLogin{"LeadingBlank", frame("LOGIN|UPDATER| " + kRight)},
        RefusedLogin{"ExtraSlash", frame("LOGIN|UPDATER|" + kRight + "/")},
        RefusedLogin{"EmptyCredentials", frame("LOGIN|UPDATER|")},
        RefusedLogin{"EmptyCredentialsAsDisplay", frame("LOGIN|DISPLAY|")},
        RefusedLogin{"PasswordWithoutUser", frame("LOGIN|UPDATER|" + kPassword)},
        RefusedLogin{"PasswordAsUserAndPassword",
                     frame("LOGIN|UPDATER|" + kPassword + "/" + kPassword)},
        // A refused connection ends: a second try on it gets no answer.
        RefusedLogin{"PasswordWithOneCharacterMoreThenTheRightOne",
                     frame("LOGIN|UPDATER|" + kRight + "x") + frame("LOGIN|UPDATER|" + kRight)}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
