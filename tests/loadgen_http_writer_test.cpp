// loadgen's HTTP writer against the real server's web side: a server that
// closes every connection after one answer (Connection: close) must cost
// no request of any kind its answer.
#include "http_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exceptions.h"
#include "model/item.h"
#include "model/order.h"
#include "support/http_client.h"

using TestSupport::WebServer;

namespace {

Message order_new() {
  auto order = std::make_shared<Order>(1, OrderStatus::NEW);
  order->add_item(std::make_shared<Item>(1, 10, ItemStatus::NEW, "Burger", 1));
  return Message(MessageType::ORDER_NEW, order);
}

TEST(LoadgenHttpWriterEndToEnd, EveryKindOfRequestFollowsTheServerOntoANewConnection) {
  WebServer web(WebServer::Pairs{{"ORDERBOARD_HTTP_KEEPALIVE_REQUESTS", "1"}});
  ASSERT_TRUE(web.ready());
  HttpWriter writer("127.0.0.1", std::to_string(web.http_port()), "alice/secret");
  writer.set_receive_timeout(5);

  try {
    const Answer created = writer.exchange(order_new());
    ASSERT_TRUE(created.accepted) << created.text;
    const std::string order = "/api/orders/" + std::to_string(created.created_id);
    // Requests with no TCP form go through post() and get(): each comes
    // after an answer that closed its connection.
    const Answer voided = writer.post(order + "/void", R"({"reason":"rung in twice"})");
    EXPECT_TRUE(voided.accepted) << voided.text;
    const Answer again = writer.post(order + "/void", R"({"reason":"rung in twice"})");
    EXPECT_FALSE(again.accepted);
    std::string body;
    EXPECT_EQ(writer.get("/api/orders", body), 200);
    EXPECT_EQ(body.find("\"Burger\""), std::string::npos) << body;
  } catch (const Exception& e) {
    FAIL() << "a request was lost with its connection: " << e.what();
  }
}

}  // namespace
