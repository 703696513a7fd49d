/*
 * Plans requests from a small state, order_ and step_, and advances it only when an answer is
 * taken, so next_request and take_answer must alternate. An accepted new order becomes a local
 * model, which is then walked item by item to delivery while the expected display messages are
 * predicted from it. display_key packs those predictions, and display_key_of packs received
 * messages the same way, so the two can be compared as plain numbers.
 */
#include "workload.h"

#include <cstdio>
#include <utility>

#include "model/item.h"

namespace {

// plan_order_new draws indexes 0 to 5, so its range must change along with this list.
const char* const kMenu[] = {"green tea", "rice ball", "miso soup", "udon", "tempura", "edamame"};

}  // namespace

Answer answer_of_reply(const Message& reply) {
  Answer answer{reply.get_type() == MessageType::OK, 0, reply.get_text()};
  const std::string prefix = "Created order id ";
  if (answer.accepted && answer.text.compare(0, prefix.size(), prefix) == 0) {
    try {
      // "Created order id 42" gives 42. Text without a number, or one too large for int, throws
      // and leaves 0; the answer stays accepted, but take_answer then turns it down for an
      // ORDER_NEW.
      answer.created_id = std::stoi(answer.text.substr(prefix.size()));
    } catch (const std::exception&) {
      answer.created_id = 0;
    }
  }
  return answer;
}

const char* request_kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::ORDER_NEW:
      return "ORDER_NEW";
    case RequestKind::ITEM_UPDATE:
      return "ITEM_UPDATE";
    case RequestKind::ORDER_UPDATE:
      return "ORDER_UPDATE";
  }
  return "?";
}

DisplayKey display_key(MessageType type, int order_id, int item_id, int status) {
  // From the top: 8 bits of type, 32 of order id, 16 of item id, 8 of status. Order 5, item 10,
  // status 2 give 0x05000A02 below the type. The cast through uint32_t keeps a negative id from
  // spreading into the type bits.
  return (static_cast<DisplayKey>(type) << 56) |
         (static_cast<DisplayKey>(static_cast<std::uint32_t>(order_id)) << 24) |
         (static_cast<DisplayKey>(item_id & 0xffff) << 8) | static_cast<DisplayKey>(status & 0xff);
}

DisplayKey display_key_of(const Message& m, const std::string& marker) {
  switch (m.get_type()) {
    case MessageType::DISP_ORDER: {
      auto order = m.get_order();
      if (!order || order->num_items() == 0) return 0;
      if (order->get_item(0)->get_description().find(marker) == std::string::npos) return 0;
      // Item and status are 0 here and in take_answer's prediction; the two must agree or no new
      // order would match.
      return display_key(m.get_type(), order->get_order_id(), 0, 0);
    }
    // Updates are not checked against the marker, so those for other runs' orders get keys too.
    case MessageType::DISP_ITEM_UPDATE:
      return display_key(m.get_type(), m.get_order_id(), m.get_item_id(),
                         static_cast<int>(m.get_item_status()));
    case MessageType::DISP_ORDER_UPDATE:
      return display_key(m.get_type(), m.get_order_id(), 0, static_cast<int>(m.get_order_status()));
    default:
      return 0;
  }
}

Workload::Workload(std::uint32_t seed, std::string marker)
    : rng_(seed), marker_(std::move(marker)) {}

const Message& Workload::next_request() {
  if (!order_)
    plan_order_new();
  else
    plan_step();
  return request_;
}

void Workload::plan_order_new() {
  int count = std::uniform_int_distribution<int>(1, 5)(rng_);
  auto order = std::make_shared<Order>(1, OrderStatus::NEW);
  for (int i = 0; i < count; ++i) {
    std::string description = kMenu[std::uniform_int_distribution<int>(0, 5)(rng_)];
    // Only the first item is marked, the one display_key_of inspects.
    if (i == 0) description += " " + marker_;
    int quantity = std::uniform_int_distribution<int>(1, 4)(rng_);
    // The order id 1 is only what the request carries; take_answer puts the server's id into the
    // local copy. Item ids run from 10 to at most 14.
    order->add_item(std::make_shared<Item>(1, 10 + i, ItemStatus::NEW, description, quantity));
  }
  request_ = Message(MessageType::ORDER_NEW, order);
  kind_ = RequestKind::ORDER_NEW;
}

// Item by item: each goes to IN_PROGRESS and then to DONE; when all are
// done the order is delivered.
void Workload::plan_step() {
  // Two steps per item: with 3 items, steps 0 and 1 move the first, step 5 sets the third to DONE,
  // and step 6 delivers the order.
  int steps = 2 * order_->num_items();
  if (step_ < steps) {
    auto item = order_->get_item(step_ / 2);
    ItemStatus to = step_ % 2 == 0 ? ItemStatus::IN_PROGRESS : ItemStatus::DONE;
    request_ = Message(MessageType::ITEM_UPDATE, order_->get_order_id(), item->get_item_id(), to);
    kind_ = RequestKind::ITEM_UPDATE;
  } else {
    request_ = Message(MessageType::ORDER_UPDATE, order_->get_order_id(), OrderStatus::DELIVERED);
    kind_ = RequestKind::ORDER_UPDATE;
  }
}

void Workload::abandon() {
  order_.reset();
  step_ = 0;
}

bool Workload::take_answer(const Answer& answer, std::vector<DisplayKey>& caused) {
  if (!answer.accepted) {
    abandon();
    return false;
  }
  switch (kind_) {
    case RequestKind::ORDER_NEW: {
      const int id = answer.created_id;
      // No order is open at this point, so returning is enough for the next request to start a new
      // one.
      if (id <= 0) return false;
      // A private copy: the request's own order must stay as it was sent.
      order_ = std::make_shared<Order>(*request_.get_order());
      order_->set_order_id(id);
      step_ = 0;
      caused.push_back(display_key(MessageType::DISP_ORDER, id, 0, 0));
      break;
    }
    case RequestKind::ITEM_UPDATE: {
      // The server's rule: the order follows the highest and lowest item
      // status, announced after the item change itself.
      int id = order_->get_order_id();
      // Both extremes must be read before set_status, which changes the item inside order_.
      ItemStatus high_before = order_->highest_item_status();
      ItemStatus low_before = order_->lowest_item_status();
      auto item = order_->get_item(step_ / 2);
      item->set_status(request_.get_item_status());
      caused.push_back(display_key(MessageType::DISP_ITEM_UPDATE, id, item->get_item_id(),
                                   static_cast<int>(request_.get_item_status())));
      // With two items, the first step raises the highest status from NEW and announces the order
      // IN_PROGRESS. The next two steps announce nothing for the order, and the fourth lifts the
      // lowest status to DONE and announces that.
      if (high_before == ItemStatus::NEW &&
          order_->highest_item_status() == ItemStatus::IN_PROGRESS)
        caused.push_back(display_key(MessageType::DISP_ORDER_UPDATE, id, 0,
                                     static_cast<int>(OrderStatus::IN_PROGRESS)));
      else if (low_before == ItemStatus::IN_PROGRESS &&
               order_->lowest_item_status() == ItemStatus::DONE)
        caused.push_back(display_key(MessageType::DISP_ORDER_UPDATE, id, 0,
                                     static_cast<int>(OrderStatus::DONE)));
      ++step_;
      break;
    }
    case RequestKind::ORDER_UPDATE:
      // The key needs the order's id, so it is built before the model is dropped.
      caused.push_back(display_key(MessageType::DISP_ORDER_UPDATE, order_->get_order_id(), 0,
                                   static_cast<int>(OrderStatus::DELIVERED)));
      order_.reset();
      step_ = 0;
      break;
  }
  return true;
}
