#include "client/client_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "exceptions.h"
#include "io/framing.h"
#include "io/unique_fd.h"

namespace {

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

}  // namespace
