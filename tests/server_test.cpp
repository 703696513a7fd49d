// The order registry in-process: requests go straight to Server's
// operations; display messages are read from real Clients that logged in
// as displays over socketpairs and run their sessions on their own threads.
#include "server/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "io/framing.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "files.h"
#include "network.h"
#include "waiting.h"
#include "wire/codec.h"
#include "wire/fields.h"

namespace {

using TestSupport::Connection;
using TestSupport::Seconds;

// A display whose peer has gone must see a failed write, not a signal.
const bool sigpipe_ignored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

const CredentialTable& credentials() {
  static const CredentialTable table =
      CredentialTable::parse("alice:" + TestSupport::hash_password("secret") + "\n", "test");
  return table;
}

// A Client over a socketpair, logged in with the given mode and running
// its session on a thread; the test holds the other end. The Peer owns the
// Client, so it can still reach the Client's queue when it ends.
class Peer {
 public:
  Peer(Server& server, const std::string& mode) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    end = std::make_unique<Connection>(Connection::Adopt{fds[1]});
    client = std::make_unique<Client>(fds[0], &server);
    const std::size_t before = server.num_clients();
    session = std::thread([this] { client->chat(); });
    EXPECT_EQ(end->login(mode, "alice", "secret"), "OK|successful login");
    // Registered before the OK is written: a peer that has its reply is in
    // the client set, so every later change reaches it.
    EXPECT_GT(server.num_clients(), before);
  }
  ~Peer() {
    end->close();
    // A display notices the closed end only at its next write: give it one
    // now rather than wait for the heartbeat.
    client->enqueue(Message(MessageType::DISP_HEARTBEAT));
    session.join();
  }

  // The next display message that is not a heartbeat.
  std::optional<std::string> next(Seconds timeout = Seconds(5)) {
    for (int i = 0; i < 10; ++i) {
      auto line = end->receive(timeout);
      if (!line || *line != "DISP_HEARTBEAT") return line;
    }
    return std::nullopt;
  }

  std::unique_ptr<Connection> end;
  std::unique_ptr<Client> client;
  std::thread session;
};

// What an updater gets back for the request line.
std::string perform(Server& server, const std::string& line) {
  Message request;
  Wire::decode(line, request);
  std::string out;
  Wire::encode(updater_reply(server, request), out);
  return out;
}

// One request, the reply it gets and the display messages it queues.
struct Step {
  std::string request;
  std::string reply;
  std::vector<std::string> display;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  int first_id = 1000;
  // Whether a new order can still be made at the end: its DISP_ORDER must
  // be the next display message, so a step that queued too much is caught.
  bool end_with_new_order = true;
};

class RegistryScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(RegistryScenario, RepliesAndDisplayMessagesInOrder) {
  Server server(credentials(), GetParam().first_id);
  Peer display(server, "DISPLAY");
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.request);
    EXPECT_EQ(perform(server, step.request), step.reply);
    for (const std::string& expected : step.display) EXPECT_EQ(display.next(), expected);
  }
  if (!GetParam().end_with_new_order) return;
  // Nothing more was queued: the next message is the one of a new order.
  Message request;
  Wire::decode("ORDER_NEW|1,NEW,1:1:NEW:end:1", request);
  const OperationResult created = dispatch_request(server, request);
  ASSERT_EQ(created.code, ResultCode::CREATED) << created.text;
  const std::string id = std::to_string(created.order_id);
  EXPECT_EQ(display.next(), "DISP_ORDER|" + id + ",NEW," + id + ":1:NEW:end:1");
}

const std::string kNoOrder = "ERROR|No order with id ";

std::vector<Scenario> scenarios() {
  return {
      {"OneItemFromNewToDelivered",
       {{"ORDER_NEW|1,NEW,1:10:NEW:green tea:2",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,NEW,1000:10:NEW:green tea:2"}},
        {"ITEM_UPDATE|1000|10|IN_PROGRESS",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|10|IN_PROGRESS", "DISP_ORDER_UPDATE|1000|IN_PROGRESS"}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "ERROR|Invalid order status update from IN_PROGRESS to DELIVERED",
         {}},
        {"ITEM_UPDATE|1000|10|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|10|DONE", "DISP_ORDER_UPDATE|1000|DONE"}},
        {"ORDER_UPDATE|1000|DONE", "ERROR|Invalid order status update from DONE to DONE", {}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "OK|Order 1000 delivered",
         {"DISP_ORDER_UPDATE|1000|DELIVERED"}},
        {"ITEM_UPDATE|1000|10|DONE", kNoOrder + "1000", {}},
        {"ORDER_UPDATE|1000|DELIVERED", kNoOrder + "1000", {}}}},
      {"TwoItemsStartWithTheFirstAndFinishWithTheLast",
       {{"ORDER_NEW|1,NEW,1:10:NEW:tea:2;1:11:NEW:rice:3",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,NEW,1000:10:NEW:tea:2;1000:11:NEW:rice:3"}},
        {"ITEM_UPDATE|1000|11|IN_PROGRESS",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|11|IN_PROGRESS", "DISP_ORDER_UPDATE|1000|IN_PROGRESS"}},
        {"ITEM_UPDATE|1000|10|IN_PROGRESS",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|10|IN_PROGRESS"}},
        {"ITEM_UPDATE|1000|11|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|11|DONE"}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "ERROR|Invalid order status update from IN_PROGRESS to DELIVERED",
         {}},
        {"ITEM_UPDATE|1000|10|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|10|DONE", "DISP_ORDER_UPDATE|1000|DONE"}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "OK|Order 1000 delivered",
         {"DISP_ORDER_UPDATE|1000|DELIVERED"}}}},
      {"RefusedItemStepsChangeNothing",
       {{"ORDER_NEW|1,NEW,1:10:NEW:tea:2",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,NEW,1000:10:NEW:tea:2"}},
        {"ITEM_UPDATE|1000|10|DONE", "ERROR|Invalid item status update from NEW to DONE", {}},
        {"ITEM_UPDATE|1000|10|NEW", "ERROR|Invalid item status update from NEW to NEW", {}},
        {"ITEM_UPDATE|1000|11|IN_PROGRESS", "ERROR|No item with item id 11", {}},
        {"ITEM_UPDATE|1001|10|IN_PROGRESS", kNoOrder + "1001", {}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "ERROR|Invalid order status update from NEW to DELIVERED",
         {}},
        {"ITEM_UPDATE|1000|10|IN_PROGRESS",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|10|IN_PROGRESS", "DISP_ORDER_UPDATE|1000|IN_PROGRESS"}},
        {"ITEM_UPDATE|1000|10|NEW", "ERROR|Invalid item status update from IN_PROGRESS to NEW", {}},
        {"ITEM_UPDATE|1000|10|IN_PROGRESS",
         "ERROR|Invalid item status update from IN_PROGRESS to IN_PROGRESS",
         {}},
        {"ITEM_UPDATE|1000|10|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|10|DONE", "DISP_ORDER_UPDATE|1000|DONE"}},
        {"ITEM_UPDATE|1000|10|DONE", "ERROR|Invalid item status update from DONE to DONE", {}}}},
      {"OrderCreatedDoneIsStoredAsItCameAndDeliverable",
       {{"ORDER_NEW|1,DONE,1:10:DONE:tea:2;7:11:DONE:rice:1",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,DONE,1000:10:DONE:tea:2;1000:11:DONE:rice:1"}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "OK|Order 1000 delivered",
         {"DISP_ORDER_UPDATE|1000|DELIVERED"}}}},
      {"StatusAndItemsAreStoredAsTheyArrived",
       {{"ORDER_NEW|1,DONE,1:10:NEW:tea:2",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,DONE,1000:10:NEW:tea:2"}},
        {"ORDER_NEW|1,NEW,1:10:DONE:tea:2;1:11:IN_PROGRESS:rice:1",
         "OK|Created order id 1001",
         {"DISP_ORDER|1001,NEW,1001:10:DONE:tea:2;1001:11:IN_PROGRESS:rice:1"}},
        // The highest status is already past NEW: no IN_PROGRESS announcement.
        {"ITEM_UPDATE|1001|11|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1001|11|DONE", "DISP_ORDER_UPDATE|1001|DONE"}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "OK|Order 1000 delivered",
         {"DISP_ORDER_UPDATE|1000|DELIVERED"}}}},
      {"IdsFollowCreationAcrossRefusalsAndDeliveries",
       {{"ORDER_NEW|1,NEW,1:1:NEW:a:1",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,NEW,1000:1:NEW:a:1"}},
        {"ORDER_NEW|2,NEW,2:1:NEW:b:1", "ERROR|order id of new order must be 1", {}},
        {"ORDER_NEW|1,NEW,1:1:NEW:c:1;1:1:NEW:d:1", "ERROR|duplicate item id 1", {}},
        {"ORDER_NEW|1,NEW,1:1:DONE:e:1",
         "ERROR|order with every item DONE must have status DONE",
         {}},
        {"ORDER_NEW|1,NEW,1:1:NEW:f:1",
         "OK|Created order id 1001",
         {"DISP_ORDER|1001,NEW,1001:1:NEW:f:1"}},
        {"ITEM_UPDATE|1000|1|IN_PROGRESS",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|1|IN_PROGRESS", "DISP_ORDER_UPDATE|1000|IN_PROGRESS"}},
        {"ITEM_UPDATE|1000|1|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|1|DONE", "DISP_ORDER_UPDATE|1000|DONE"}},
        {"ORDER_UPDATE|1000|DELIVERED",
         "OK|Order 1000 delivered",
         {"DISP_ORDER_UPDATE|1000|DELIVERED"}},
        // A delivered order's id is never handed out again.
        {"ORDER_NEW|1,NEW,1:1:NEW:g:1",
         "OK|Created order id 1002",
         {"DISP_ORDER|1002,NEW,1002:1:NEW:g:1"}}}},
      {"RepeatedItemIdsAreRefusedWhereverTheyStand",
       {{"ORDER_NEW|1,NEW,1:10:NEW:a:1;1:11:NEW:b:1;1:10:NEW:c:1",
         "ERROR|duplicate item id 10",
         {}},
        {"ORDER_NEW|1,NEW,1:3:NEW:a:1;1:4:NEW:b:1;1:5:NEW:c:1;1:4:DONE:d:1",
         "ERROR|duplicate item id 4",
         {}},
        // Checked before the all-DONE rule and before an id is taken.
        {"ORDER_NEW|1,NEW,1:5:DONE:a:1;1:5:DONE:b:1", "ERROR|duplicate item id 5", {}},
        {"ORDER_NEW|1,NEW,1:10:NEW:a:1;1:11:NEW:b:1",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,NEW,1000:10:NEW:a:1;1000:11:NEW:b:1"}}}},
      {"EveryItemDoneNeedsStatusDone",
       {{"ORDER_NEW|1,IN_PROGRESS,1:1:DONE:a:1;1:2:DONE:b:1",
         "ERROR|order with every item DONE must have status DONE",
         {}},
        {"ORDER_NEW|1,DELIVERED,1:1:DONE:a:1",
         "ERROR|order with every item DONE must have status DONE",
         {}},
        {"ORDER_NEW|1,NEW,1:1:DONE:a:1;1:2:NEW:b:1",
         "OK|Created order id 1000",
         {"DISP_ORDER|1000,NEW,1000:1:DONE:a:1;1000:2:NEW:b:1"}},
        // An item is already past NEW, so no IN_PROGRESS announcement; the
        // last item's step fires the DONE rule.
        {"ITEM_UPDATE|1000|2|IN_PROGRESS",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|2|IN_PROGRESS"}},
        {"ITEM_UPDATE|1000|2|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|1000|2|DONE", "DISP_ORDER_UPDATE|1000|DONE"}}}},
      {"IdsUpToTheLargestIntThenNoneLeft",
       {{"ORDER_NEW|1,NEW,1:1:NEW:a:1",
         "OK|Created order id 2147483646",
         {"DISP_ORDER|2147483646,NEW,2147483646:1:NEW:a:1"}},
        {"ORDER_NEW|1,NEW,1:1:NEW:b:1",
         "OK|Created order id 2147483647",
         {"DISP_ORDER|2147483647,NEW,2147483647:1:NEW:b:1"}},
        {"ORDER_NEW|1,NEW,1:1:NEW:c:1", "ERROR|no order ids left", {}},
        // The other refusals keep their own texts.
        {"ORDER_NEW|2,NEW,2:1:NEW:c:1", "ERROR|order id of new order must be 1", {}},
        {"ITEM_UPDATE|2147483647|1|IN_PROGRESS",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|2147483647|1|IN_PROGRESS", "DISP_ORDER_UPDATE|2147483647|IN_PROGRESS"}},
        {"ORDER_NEW|1,NEW,1:1:NEW:d:1", "ERROR|no order ids left", {}},
        {"ITEM_UPDATE|2147483647|1|DONE",
         "OK|successful item update",
         {"DISP_ITEM_UPDATE|2147483647|1|DONE", "DISP_ORDER_UPDATE|2147483647|DONE"}}},
       INT_MAX - 1,
       false},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& param_info) { return param_info.param.name; });

// The end-of-scenario order of RegistryScenario cannot be made when no ids
// are left, so that case is checked here on its own.
TEST(Server, RefusesOnceTheLastIdIsTaken) {
  Server server(credentials(), INT_MAX);
  EXPECT_EQ(perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1"), "OK|Created order id 2147483647");
  EXPECT_EQ(perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1"), "ERROR|no order ids left");
  EXPECT_EQ(perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1"), "ERROR|no order ids left");
  EXPECT_EQ(perform(server, "ORDER_UPDATE|2147483647|DONE"),
            "ERROR|Invalid order status update from NEW to DONE");
}

TEST(Dispatch, QuitIsAnsweredAndAnythingButARequestIsAProtocolError) {
  Server server(credentials());
  EXPECT_EQ(perform(server, "QUIT|bye"), "OK|bye");
  for (const std::string line : {"LOGIN|UPDATER|alice/secret", "OK|x", "DISP_HEARTBEAT"}) {
    Message message;
    Wire::decode(line, message);
    try {
      dispatch_request(server, message);
      ADD_FAILURE() << "answered " << line;
    } catch (const ProtocolError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unexpected " + line.substr(0, line.find('|')) + " message sent by updater client");
    }
  }
  // Nothing was created on the way: the first order still gets the first id.
  EXPECT_EQ(perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1"), "OK|Created order id 1000");
}

// Every outcome with its code, the order it concerns and the TCP reply the
// code and text make: the code is what the web side maps, the reply what
// the TCP peers see.
TEST(Server, EachOutcomeHasItsCodeOrderAndReply) {
  struct Case {
    std::string request;
    ResultCode code;
    int order_id;
    std::string reply;
  };
  const int first = INT_MAX - 1;
  const std::string id = std::to_string(first);
  const std::string large = "ORDER_NEW|1,NEW,1:1:NEW:" + std::string(kMaxFrameData, 'x') + ":1";
  const std::vector<Case> cases = {
      {"ORDER_NEW|1,NEW,1:1:NEW:a:1", ResultCode::CREATED, first, "OK|Created order id " + id},
      {"ORDER_NEW|2,NEW,2:1:NEW:a:1", ResultCode::REFUSED, 0, "ERROR|order id of new order must be 1"},
      {"ORDER_NEW|1,NEW,1:4:NEW:a:1;1:4:NEW:b:1", ResultCode::REFUSED, 0, "ERROR|duplicate item id 4"},
      {"ORDER_NEW|1,NEW,1:1:DONE:a:1", ResultCode::REFUSED, 0,
       "ERROR|order with every item DONE must have status DONE"},
      {large, ResultCode::ORDER_TOO_LARGE, 0, "ERROR|order too large"},
      {"ITEM_UPDATE|7|1|IN_PROGRESS", ResultCode::UNKNOWN_ORDER, 7, "ERROR|No order with id 7"},
      {"ITEM_UPDATE|" + id + "|9|IN_PROGRESS", ResultCode::UNKNOWN_ITEM, first,
       "ERROR|No item with item id 9"},
      {"ITEM_UPDATE|" + id + "|1|DONE", ResultCode::STEP_NOT_ALLOWED, first,
       "ERROR|Invalid item status update from NEW to DONE"},
      {"ITEM_UPDATE|" + id + "|1|IN_PROGRESS", ResultCode::OK, first, "OK|successful item update"},
      {"ORDER_UPDATE|" + id + "|DELIVERED", ResultCode::STEP_NOT_ALLOWED, first,
       "ERROR|Invalid order status update from IN_PROGRESS to DELIVERED"},
      {"ITEM_UPDATE|" + id + "|1|DONE", ResultCode::OK, first, "OK|successful item update"},
      {"ORDER_UPDATE|" + id + "|DELIVERED", ResultCode::OK, first, "OK|Order " + id + " delivered"},
      {"ORDER_UPDATE|" + id + "|DELIVERED", ResultCode::UNKNOWN_ORDER, first,
       "ERROR|No order with id " + id},
      {"ORDER_NEW|1,NEW,1:1:NEW:a:1", ResultCode::CREATED, INT_MAX,
       "OK|Created order id " + std::to_string(INT_MAX)},
      {"ORDER_NEW|1,NEW,1:1:NEW:a:1", ResultCode::NO_IDS_LEFT, 0, "ERROR|no order ids left"},
  };
  Server server(credentials(), first);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    Message request;
    Wire::decode(c.request, request);
    const OperationResult result = dispatch_request(server, request);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.order_id, c.order_id);
    std::string reply;
    Wire::encode(reply_of(result), reply);
    EXPECT_EQ(reply, c.reply);
  }
}

// An ORDER_NEW line of one NEW item whose DISP_ORDER line, once the order
// has the id and the item and order are IN_PROGRESS (the longest they get),
// is exactly disp_length bytes.
std::string one_item_order(std::size_t disp_length, const std::string& id) {
  const std::string fixed = "DISP_ORDER|" + id + ",IN_PROGRESS," + id + ":1:IN_PROGRESS::1";
  return "ORDER_NEW|1,NEW,1:1:NEW:" + std::string(disp_length - fixed.size(), 'x') + ":1";
}

// An ORDER_NEW of many small NEW items whose longest DISP_ORDER (as above)
// is exactly disp_length bytes: most of the growth comes from the items'
// order ids and statuses.
std::string many_item_order(std::size_t disp_length, const std::string& id) {
  std::string items;
  std::string disp_items;
  for (int i = 1; i <= 300; ++i) {
    if (i > 1) items += ";", disp_items += ";";
    items += "1:" + std::to_string(i) + ":NEW:t:1";
    disp_items += id + ":" + std::to_string(i) + ":IN_PROGRESS:t:1";
  }
  const std::string disp = "DISP_ORDER|" + id + ",IN_PROGRESS," + disp_items;
  // Pad the first item's description to reach the length.
  const std::string pad(disp_length - disp.size(), 'x');
  items.replace(items.find(":t:"), 3, ":t" + pad + ":");
  return "ORDER_NEW|1,NEW," + items;
}

struct SizeCase {
  std::string name;
  std::string request;
  bool accepted;
  int first_id = 1000;
};

class OrderSize : public ::testing::TestWithParam<SizeCase> {};

// Otherwise a snapshot taken once its items have started could not be sent,
// and every display would be dropped, again at each reconnect.
TEST_P(OrderSize, LongestDispOrderOfItsLifeMustFitOneFrame) {
  const SizeCase& c = GetParam();
  ASSERT_LE(c.request.size(), 9998u) << "the request itself must fit a frame";
  Server server(credentials(), c.first_id);
  Peer display(server, "DISPLAY");
  const std::string id = std::to_string(c.first_id);
  if (!c.accepted) {
    EXPECT_EQ(perform(server, c.request), "ERROR|order too large");
    // No id was taken.
    EXPECT_EQ(perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1"), "OK|Created order id " + id);
    EXPECT_EQ(display.next(), "DISP_ORDER|" + id + ",NEW," + id + ":1:NEW:a:1");
    return;
  }
  EXPECT_EQ(perform(server, c.request), "OK|Created order id " + id);
  const int items = static_cast<int>(split(c.request, ';').size());
  for (int item = 1; item <= items; ++item) {
    ASSERT_EQ(perform(server, "ITEM_UPDATE|" + id + "|" + std::to_string(item) + "|IN_PROGRESS"),
              "OK|successful item update");
  }
  // A display that registers now gets the order at its longest.
  Peer late(server, "DISPLAY");
  auto line = late.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 9998u);
  EXPECT_EQ(line->rfind("DISP_ORDER|" + id + ",IN_PROGRESS,", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderSize,
    ::testing::Values(
        SizeCase{"OneItemJustFits", one_item_order(9998, "1000"), true},
        SizeCase{"OneItemOneByteOver", one_item_order(9999, "1000"), false},
        SizeCase{"ManyItemsJustFit", many_item_order(9998, "1000"), true},
        SizeCase{"ManyItemsOneByteOver", many_item_order(9999, "1000"), false},
        SizeCase{"LongIdJustFits", many_item_order(9998, "2000000000"), true, 2000000000},
        SizeCase{"LongIdOneByteOver", many_item_order(9999, "2000000000"), false, 2000000000}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Server, SnapshotHoldsOpenOrdersInAscendingIdWithTheirCurrentState) {
  Server server(credentials());
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(perform(server, "ORDER_NEW|1,NEW,1:1:NEW:o" + std::to_string(i) + ":1;1:2:NEW:x:1"),
              "OK|Created order id " + std::to_string(1000 + i));
  }
  perform(server, "ITEM_UPDATE|1005|2|IN_PROGRESS");
  perform(server, "ITEM_UPDATE|1007|1|IN_PROGRESS");
  perform(server, "ITEM_UPDATE|1007|1|DONE");
  perform(server, "ITEM_UPDATE|1007|2|IN_PROGRESS");
  perform(server, "ITEM_UPDATE|1007|2|DONE");
  ASSERT_EQ(perform(server, "ORDER_UPDATE|1007|DELIVERED"), "OK|Order 1007 delivered");

  Peer display(server, "DISPLAY");
  for (int i = 0; i < 40; ++i) {
    if (i == 7) continue;
    const std::string id = std::to_string(1000 + i);
    const std::string first = id + ":1:NEW:o" + std::to_string(i) + ":1;";
    const std::string expected =
        i == 5 ? "DISP_ORDER|" + id + ",IN_PROGRESS," + first + id + ":2:IN_PROGRESS:x:1"
               : "DISP_ORDER|" + id + ",NEW," + first + id + ":2:NEW:x:1";
    EXPECT_EQ(display.next(), expected);
  }
  // Live changes follow the snapshot.
  perform(server, "ITEM_UPDATE|1039|1|IN_PROGRESS");
  EXPECT_EQ(display.next(), "DISP_ITEM_UPDATE|1039|1|IN_PROGRESS");
  EXPECT_EQ(display.next(), "DISP_ORDER_UPDATE|1039|IN_PROGRESS");
}

TEST(Server, SnapshotIsACopyThatLaterChangesDoNotAlter) {
  Server server(credentials());
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1");
  Peer early(server, "DISPLAY");
  perform(server, "ITEM_UPDATE|1000|1|IN_PROGRESS");
  Peer late(server, "DISPLAY");
  perform(server, "ITEM_UPDATE|1000|1|DONE");
  // The early display saw the order as created, then every change once.
  EXPECT_EQ(early.next(), "DISP_ORDER|1000,NEW,1000:1:NEW:a:1");
  EXPECT_EQ(early.next(), "DISP_ITEM_UPDATE|1000|1|IN_PROGRESS");
  EXPECT_EQ(early.next(), "DISP_ORDER_UPDATE|1000|IN_PROGRESS");
  EXPECT_EQ(early.next(), "DISP_ITEM_UPDATE|1000|1|DONE");
  // The late one sees the first step only inside its snapshot.
  EXPECT_EQ(late.next(), "DISP_ORDER|1000,IN_PROGRESS,1000:1:IN_PROGRESS:a:1");
  EXPECT_EQ(late.next(), "DISP_ITEM_UPDATE|1000|1|DONE");
  EXPECT_EQ(late.next(), "DISP_ORDER_UPDATE|1000|DONE");
}

TEST(Server, DisplayRegisteredWithNoOrdersGetsOnlyHeartbeats) {
  Server server(credentials());
  Peer display(server, "DISPLAY");
  EXPECT_EQ(display.end->receive(Seconds(3)), "DISP_HEARTBEAT");
}

TEST(Server, UpdaterGetsNoDisplayMessages) {
  Server server(credentials());
  Peer updater(server, "UPDATER");
  Peer display(server, "DISPLAY");
  EXPECT_EQ(server.num_clients(), 2u);
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1");
  EXPECT_EQ(display.next(), "DISP_ORDER|1000,NEW,1000:1:NEW:a:1");
  EXPECT_EQ(updater.end->receive(Seconds(0.3)), std::nullopt);
}

TEST(Server, ClosedDisplayLeavesTheClientSetAndLaterChangesReachOthers) {
  Server server(credentials());
  Peer staying(server, "DISPLAY");
  {
    Peer leaving(server, "DISPLAY");
    EXPECT_EQ(server.num_clients(), 2u);
    leaving.end->close();
    // Its thread notices at its next write: a change or a heartbeat.
    perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1");
  }  // joined: the Client is gone
  EXPECT_EQ(server.num_clients(), 1u);
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:b:1");
  EXPECT_EQ(staying.next(), "DISP_ORDER|1000,NEW,1000:1:NEW:a:1");
  EXPECT_EQ(staying.next(), "DISP_ORDER|1001,NEW,1001:1:NEW:b:1");
}

TEST(Server, DisplayThatLeavesFirstOfThreeLeavesTheOthersServed) {
  Server server(credentials());
  auto first = std::make_unique<Peer>(server, "DISPLAY");
  Peer second(server, "DISPLAY");
  Peer third(server, "DISPLAY");
  first->end->close();
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1");
  first.reset();  // joined: the Client is gone
  EXPECT_EQ(server.num_clients(), 2u);
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:b:1");
  for (Peer* peer : {&second, &third}) {
    EXPECT_EQ(peer->next(), "DISP_ORDER|1000,NEW,1000:1:NEW:a:1");
    EXPECT_EQ(peer->next(), "DISP_ORDER|1001,NEW,1001:1:NEW:b:1");
  }
}

TEST(Server, UnregisteringAClientNeverRegisteredChangesNothing) {
  Server server(credentials());
  Peer display(server, "DISPLAY");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  { Client never_logged_in(fds[0], &server); }
  ::close(fds[1]);
  EXPECT_EQ(server.num_clients(), 1u);
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1");
  EXPECT_EQ(display.next(), "DISP_ORDER|1000,NEW,1000:1:NEW:a:1");
}

}  // namespace

namespace {

// Records what a subscriber is handed, with each change encoded as the
// displays get it.
class RecordingListener : public Subscriber {
 public:
  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override {
    snapshots.push_back(board->snapshot());
    return nullptr;
  }
  std::shared_ptr<Wakeable> on_change(const Change& change) override {
    sequences.push_back(change.sequence);
    times.push_back(change.at);
    std::string line;
    Wire::encode(*change.message, line);
    lines.push_back(line);
    frames.push_back(change.frame ? *change.frame : "");
    return nullptr;
  }
  std::vector<Snapshot> snapshots;
  std::vector<std::uint64_t> sequences;
  std::vector<Timestamp> times;
  std::vector<std::string> lines;
  std::vector<std::string> frames;
};

TEST(ServerListener, GetsTheSnapshotThenEveryChangeNumberedInOrder) {
  Server server(credentials());
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1");
  RecordingListener listener;
  server.subscribe(&listener);
  ASSERT_EQ(listener.snapshots.size(), 1u);
  EXPECT_EQ(listener.snapshots[0].last_sequence, 1u);
  ASSERT_EQ(listener.snapshots[0].orders.size(), 1u);
  EXPECT_EQ(listener.snapshots[0].orders[0]->get_order_id(), 1000);

  perform(server, "ITEM_UPDATE|1000|1|IN_PROGRESS");
  perform(server, "ITEM_UPDATE|1000|1|DONE");
  perform(server, "ORDER_UPDATE|1000|DELIVERED");
  server.unsubscribe(&listener);
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:b:1");

  EXPECT_EQ(listener.lines, (std::vector<std::string>{
                                "DISP_ITEM_UPDATE|1000|1|IN_PROGRESS",
                                "DISP_ORDER_UPDATE|1000|IN_PROGRESS",
                                "DISP_ITEM_UPDATE|1000|1|DONE",
                                "DISP_ORDER_UPDATE|1000|DONE",
                                "DISP_ORDER_UPDATE|1000|DELIVERED",
                            }));
  EXPECT_EQ(listener.sequences, (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  for (std::size_t i = 1; i < listener.times.size(); ++i) {
    EXPECT_LE(listener.times[i - 1], listener.times[i]);
  }
}

TEST(ServerListener, StampsCreationAndEachStatusReached) {
  Server server(credentials());
  const Timestamp before = now_timestamp();
  perform(server, "ORDER_NEW|1,NEW,1:1:NEW:a:1;1:2:NEW:c:1");
  perform(server, "ORDER_NEW|1,DONE,1:3:DONE:b:1");
  perform(server, "ITEM_UPDATE|1000|1|IN_PROGRESS");
  const Timestamp after = now_timestamp();
  const auto orders = server.snapshot().orders;
  ASSERT_EQ(orders.size(), 2u);
  const Order& order = *orders[0];
  EXPECT_GE(order.get_created_at(), before);
  EXPECT_LE(order.get_created_at(), after);
  EXPECT_GE(order.get_reached_at(OrderStatus::IN_PROGRESS), order.get_created_at());
  EXPECT_EQ(order.get_reached_at(OrderStatus::DONE), kNotReached);
  EXPECT_GE(order.get_item(0)->get_reached_at(ItemStatus::IN_PROGRESS), order.get_created_at());
  EXPECT_EQ(order.get_item(1)->get_reached_at(ItemStatus::IN_PROGRESS), kNotReached);
  // An order sent as DONE reached every status at creation, and so did its items.
  const Order& done = *orders[1];
  EXPECT_EQ(done.get_reached_at(OrderStatus::IN_PROGRESS), done.get_created_at());
  EXPECT_EQ(done.get_reached_at(OrderStatus::DONE), done.get_created_at());
  EXPECT_EQ(done.get_item(0)->get_reached_at(ItemStatus::NEW), done.get_created_at());
  EXPECT_EQ(done.get_item(0)->get_reached_at(ItemStatus::DONE), done.get_created_at());
}

}  // namespace
