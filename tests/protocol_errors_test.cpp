// Peers that break the protocol, against the real server: bad framing,
// undecodable messages and messages not allowed where they come. Each ends
// only its own connection, without a reply, with at most one diagnostic
// line of a documented text, and never shows the password.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "network.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using namespace TestSupport;

// Distinctive, so that it can be searched for in everything the server says.
const std::string kPassword = "Tr0ub4dor-and-3";
const std::string kLogin = "LOGIN|UPDATER|alice/" + kPassword;
const std::string kComm = "Error communicating with client: ";

const std::string kGarbage = [] {
  std::string text;
  while (text.size() < 256 * 1024) text += "garbage, and more garbage; ";
  return text;
}();

struct ProtocolErrorCase {
  std::string name;
  bool log_in_first;   // as an updater, before sending bytes
  std::string bytes;   // what the peer sends
  bool end_of_stream;  // then it shuts down its writing side
  std::string logged;  // the one diagnostic line it causes, "" for none
};

class ProtocolErrorsEndToEnd : public ::testing::TestWithParam<ProtocolErrorCase> {};

TEST_P(ProtocolErrorsEndToEnd, EndOnlyThatConnectionWithoutReplyAndWithTheDocumentedLine) {
  const ProtocolErrorCase& c = GetParam();
  ServerOptions options;
  options.accounts = {{"alice", kPassword}};
  ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  Connection bystander(server.port());
  ASSERT_EQ(bystander.request(kLogin), "OK|successful login");

  Connection peer(server.port());
  ASSERT_TRUE(peer.connected());
  if (c.log_in_first) {
    ASSERT_EQ(peer.request(kLogin), "OK|successful login");
  }
  peer.send_raw(c.bytes);  // may fail half-way once the server hangs up
  if (c.end_of_stream) ::shutdown(peer.fd(), SHUT_WR);
  EXPECT_TRUE(peer.peer_closed(Seconds(10))) << "the server kept the connection";
  EXPECT_EQ(peer.receive(Seconds(0)), std::nullopt) << "no reply";

  // The bystander is served, and nothing the peer sent took an order id.
  EXPECT_EQ(bystander.request("ORDER_NEW|1,NEW,1:1:NEW:a:1"), "OK|Created order id 1000");
  const std::string logged = diagnostics_so_far(server);
  EXPECT_EQ(logged, c.logged.empty() ? "" : c.logged + "\n");
  EXPECT_EQ(logged.find(kPassword), std::string::npos);
}

const ProtocolErrorCase kCases[] = {
    // Framing: the connection ends without a word, before or after a login.
    {"NonDigitLength", false, "12a4QUIT|bye\n", false, ""},
    {"SignedLength", false, "+008QUIT|bye\n", false, ""},
    {"BlankInLength", false, " 009QUIT|bye\n", false, ""},
    {"ZeroLength", false, "0000\n", false, ""},
    {"NulInLength", false,
     std::string("00\0"
                 "9QUIT|bye\n",
                 13),
     false, ""},
    {"NoNewlineWhereTheFrameEnds", false, "0009QUIT|byeX", false, ""},
    {"LengthLongerThanWhatFollows", false, "0050QUIT|bye\n", true, ""},
    {"FrameCutOffMidway", false, "0009QUI", true, ""},
    {"CutInTheLength", false, "00", true, ""},
    {"FrameShorterThanItsLogin", false, "0012" + kLogin + "\n", false, ""},
    {"LoginCutOff", false, "0099" + kLogin, true, ""},
    {"ClosedAtOnce", false, "", true, ""},
    {"EndlessGarbage", false, kGarbage, false, ""},
    {"GarbageAfterLogin", true, kGarbage, false, ""},
    {"RequestCutOffAfterLogin", true, "0031ITEM_UPDATE|1000", true, ""},
    // The first message must be a LOGIN.
    {"QuitCarryingThePasswordFirst", false, frame("QUIT|alice/" + kPassword), false,
     kComm + "client did not send LOGIN as first message"},
    {"OrderFirst", false, frame("ORDER_NEW|1,NEW,1:1:NEW:a:1"), false,
     kComm + "client did not send LOGIN as first message"},
    {"HeartbeatFirst", false, frame("DISP_HEARTBEAT"), false,
     kComm + "client did not send LOGIN as first message"},
    {"InvalidMode", false, frame("LOGIN|INVALID|alice/" + kPassword), false,
     kComm + "invalid client mode in LOGIN message"},
    {"UnknownModeWithThePassword", false, frame("LOGIN|ADMIN|alice/" + kPassword), false,
     kComm + "invalid client mode in LOGIN message"},
    {"LoginFieldCount", false, frame(kLogin + "|more"), false,
     kComm + "incorrect number of fields for LOGIN message"},
    {"EmptyFirst", false, frame(""), false, kComm + "empty message"},
    // Before a login only the size of peer text is logged: the frame may be
    // a password typed in the wrong place.
    {"UnknownType", false, frame("HELLO"), false, kComm + "invalid message type (5 bytes)"},
    {"CredentialsAsFirstFrame", false, frame("alice/" + kPassword), false,
     kComm + "invalid message type (21 bytes)"},
    {"MisspelledLogin", false, frame("LOGON|UPDATER|alice/" + kPassword), false,
     kComm + "invalid message type (5 bytes)"},
    {"NulInMessageType", false, frame(std::string("QU\0IT\x01|bye", 10)), false,
     kComm + "invalid message type (6 bytes)"},
    {"NewlineAndEscapeInMessageType", false, frame("QU\nIT\x1b[2J|bye"), false,
     kComm + "invalid message type (9 bytes)"},
    {"PasswordAsOrderStatusFirst", false, frame("ORDER_NEW|1," + kPassword + ",1:1:NEW:a:1"), false,
     kComm + "invalid order status '(15 bytes)'"},
    {"ForgedLogLineFirst", false, frame("X\nError communicating with client: forged"), false,
     kComm + "invalid message type (41 bytes)"},
    // After it, peer text is escaped: one diagnostic is always one line...
    {"UnknownTypeAfterLogin", true, frame("HELLO"), false, kComm + "invalid message type HELLO"},
    {"ForgedLogLine", true, frame("X\nError communicating with client: forged"), false,
     kComm + "invalid message type X\\x0aError communicating with client: forged"},
    {"TerminalEscape", true, frame("\x1b[2J\x7f\\"), false,
     kComm + "invalid message type \\x1b[2J\\x7f\\\\"},
    // ... and cut to 80 bytes, with the size of the whole.
    {"LongTextAfterLogin", true, frame(std::string(9990, 'J')), false,
     kComm + "invalid message type " + std::string(80, 'J') + "... (9990 bytes)"},
    {"BadOrderStatusAfterLogin", true, frame("ORDER_NEW|1,SHIPPED,1:1:NEW:a:1"), false,
     kComm + "invalid order status 'SHIPPED'"},
    {"BadItemStatus", true, frame("ITEM_UPDATE|1000|10|FINISHED"), false,
     kComm + "invalid item status"},
    {"BadInteger", true, frame("ITEM_UPDATE|x|10|DONE"), false,
     kComm + "invalid int value in encoded message"},
    {"BadOrderUpdate", true, frame("ORDER_UPDATE|0|DELIVERED"), false, kComm + "invalid order id"},
    {"ZeroNewOrderId", true, frame("ORDER_NEW|0,NEW,1:1:NEW:a:1"), false,
     kComm + "invalid order id"},
    {"OrderWithoutItems", true, frame("ORDER_NEW|1,NEW,"), false,
     kComm + "order must have at least one item"},
    // Well-formed, but not for an updater to send.
    {"SecondLogin", true, frame(kLogin), false,
     kComm + "Unexpected LOGIN message sent by updater client"},
    {"HeartbeatFromUpdater", true, frame("DISP_HEARTBEAT"), false,
     kComm + "Unexpected DISP_HEARTBEAT message sent by updater client"},
    {"OkFromUpdater", true, frame("OK|fine"), false,
     kComm + "Unexpected OK message sent by updater client"},
    {"ErrorFromUpdater", true, frame("ERROR|bad"), false,
     kComm + "Unexpected ERROR message sent by updater client"},
    {"DispOrderFromUpdater", true, frame("DISP_ORDER|1,NEW,1:1:NEW:a:1"), false,
     kComm + "Unexpected DISP_ORDER message sent by updater client"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolErrorsEndToEnd, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
