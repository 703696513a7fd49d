#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "message.h"
#include "model/order.h"

// The request mix of one updater: an ORDER_NEW with 1 to 5 items, each item
// advanced twice (to IN_PROGRESS, then to DONE), then the order delivered,
// over and over. It also predicts the display messages that each accepted
// request makes the server send. One object per updater thread; not
// thread-safe.

enum class RequestKind { ORDER_NEW = 0, ITEM_UPDATE = 1, ORDER_UPDATE = 2 };
constexpr int kRequestKinds = 3;
const char* request_kind_name(RequestKind kind);

// A display message reduced to what identifies it within one server run:
// its type, order id, item id and status. Order ids are never reused, so
// every change has its own key.
using DisplayKey = std::uint64_t;
DisplayKey display_key(MessageType type, int order_id, int item_id, int status);

// The key of a display message, or 0 for a heartbeat, for a DISP_ORDER that
// does not carry the marker (a snapshot of an order not made by this run),
// and for any message that is not a display message.
DisplayKey display_key_of(const Message& message, const std::string& marker);

// A request's answer as the workload needs it, whatever the transport
// carried it: whether the change was made, the id of a created order (0
// when there is none) and the server's text, for reports.
struct Answer {
  bool accepted = false;
  int created_id = 0;
  std::string text;
};

// A TCP updater's reply as an Answer: accepted when it is OK; the id is the
// N of "Created order id N", the one place the protocol gives it.
Answer answer_of_reply(const Message& reply);

class Workload {
 public:
  // The marker goes into the first item's description of every order, so
  // that displays can tell this run's orders from older ones.
  Workload(std::uint32_t seed, std::string marker);

  // The next request to send.
  const Message& next_request();
  RequestKind next_kind() const { return kind_; }

  // Takes the answer to the request last returned by next_request. Returns
  // true when it is the expected acceptance (with an id for an ORDER_NEW),
  // and then appends the keys of the display messages that the request
  // caused, in the order the server sends them. Any other answer abandons
  // the current order; the next request then starts a new one.
  bool take_answer(const Answer& answer, std::vector<DisplayKey>& caused);

  // True when the last order has been delivered (or abandoned) and the next
  // request would start a new one.
  bool between_orders() const { return !order_; }

  // Leaves the current order as it is (for a caller that took it elsewhere,
  // or lost the answer): the next request starts a new one.
  void abandon();

 private:
  void plan_order_new();
  void plan_step();

  std::mt19937 rng_;
  std::string marker_;
  std::shared_ptr<Order> order_;  // local model of the order being worked
  int step_ = 0;                  // item steps done on the current order
  Message request_;
  RequestKind kind_ = RequestKind::ORDER_NEW;
};
