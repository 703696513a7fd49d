/*
 * Checks the client side of a login: the descriptions it refuses, the credentials it sends and how
 * it treats the server's reply. The session tests play both ends of a socket pair on one thread,
 * so the peer's reply is written first and waits in the socket buffer until the client reads it.
 * The table at the end covers replies that are missing, cut short, closed off or of another type,
 * told apart by exception type and text.
 */
#include "client/client_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "exceptions.h"
#include "io/framing.h"
#include "io/unique_fd.h"

namespace {

// A description holding a separator could be read as further fields or items: "a:2;1:11:DONE:b"
// would end its own item with quantity 2 and begin an item 11 that is already DONE.
TEST(CheckDescription, RefusesEverySeparatorOfTheRequestText) {
  for (const std::string description : {"a:2;1:11:DONE:b", "tea|x", "tea, hot", "tea;", ":", "|"}) {
    SCOPED_TRACE(description);
    try {
      ClientSide::check_description(description);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "description must not contain '|', ',', ';' or ':'");
    }
  }
}

TEST(CheckDescription, AcceptsOtherText) {
  for (const std::string description : {"", " green tea ", "50/50 mix", "fish & chips\r", "x-2"}) {
    SCOPED_TRACE(description);
    EXPECT_NO_THROW(ClientSide::check_description(description));
  }
}

// Both ends of a connected stream, the peer played by the test.
class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client.reset(fds[0]);
    peer.reset(fds[1]);
  }
  UniqueFd client;
  UniqueFd peer;
};

TEST_F(SessionPair, LogInSendsTheCredentialsAndAcceptsOk) {
  write_string("OK|successful login", peer.get());
  ClientSide::log_in(client.get(), ClientMode::DISPLAY, {"bob", "pa ss/word"});
  std::string sent;
  read_string(peer.get(), sent);
  EXPECT_EQ(sent, "LOGIN|DISPLAY|bob/pa ss/word");
}

TEST_F(SessionPair, ReplyOfAnotherTypeThrowsWithItsText) {
  write_string("ERROR|invalid username/password", peer.get());
  try {
    ClientSide::expect_reply(client.get(), MessageType::OK);
    ADD_FAILURE() << "accepted";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "invalid username/password");
  }
}

struct LoginReply {
  std::string name;
  std::string peer_sends;  // raw bytes, then the peer stays silent
  bool peer_closes;
  std::string error;  // what log_in throws
  bool protocol_error;  // ProtocolError rather than IOException
};

class LoginReplyTable : public ::testing::TestWithParam<LoginReply> {};

TEST_P(LoginReplyTable, LogInGivesUpOnAServerThatDoesNotAnswer) {
  const LoginReply& c = GetParam();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd client(fds[0]);
  UniqueFd peer(fds[1]);
  // Written raw rather than with write_string, so that a message can stop short: "0020" announces
  // 20 bytes and only the 7 of "OK|succ" follow.
  ASSERT_EQ(::write(peer.get(), c.peer_sends.data(), c.peer_sends.size()),
            static_cast<ssize_t>(c.peer_sends.size()));
  // Only the peer's sending side is shut, so log_in can still send its credentials and then meets
  // the end of the stream where the length should be.
  if (c.peer_closes) ::shutdown(peer.get(), SHUT_WR);
  try {
    // The limit of 200 ms ends the wait in the two cases where the peer falls silent with the
    // socket still open.
    ClientSide::log_in(client.get(), ClientMode::UPDATER, {"bob", "pw"},
                       std::chrono::milliseconds(200));
    ADD_FAILURE() << "accepted";
  } catch (const ProtocolError& e) {
    EXPECT_TRUE(c.protocol_error);
    EXPECT_EQ(e.get_text(), c.error);
  } catch (const IOException& e) {
    EXPECT_FALSE(c.protocol_error);
    EXPECT_EQ(e.get_text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginReplyTable,
    ::testing::Values(LoginReply{"Silent", "", false, "no reply from server", false},
                      LoginReply{"HalfAReply", "0020OK|succ", false, "no reply from server", false},
                      LoginReply{"Closed", "", true, "could not read length", false},
                      LoginReply{"Refused", "0032ERROR|invalid username/password\n", false,
                                 "invalid username/password", true}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
