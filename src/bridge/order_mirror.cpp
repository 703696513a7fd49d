/*
 * Keeps a copy of the open orders by replaying numbered changes on top of a snapshot. reset()
 * loads the orders and the snapshot's sequence number; apply() then takes only the change that
 * follows directly, so the map and the number move together. find() looks up what those two have
 * stored.
 */
#include "bridge/order_mirror.h"

void OrderMirror::reset(const Snapshot& snapshot) {
  open.clear();
  for (const auto& order : snapshot.orders) {
    open[order->get_order_id()] = std::make_shared<Order>(*order);
  }
  sequence = snapshot.last_sequence;
}

OrderMirror::Applied OrderMirror::apply(const Change& change, int& order_id) {
  // With sequence at 7, a change numbered 7 or lower is OLD, 8 is applied, and 9 or higher is GAP.
  // OLD and GAP leave the mirror and order_id untouched.
  if (change.sequence <= sequence) return Applied::OLD;
  if (change.sequence != sequence + 1) return Applied::GAP;
  // Advances even when the switch below finds nothing to alter, such as an update for an unknown
  // order; otherwise the next change would look like a gap.
  sequence = change.sequence;
  const Message& message = *change.message;
  order_id = message.get_order_id();
  // A correction takes a step back: the times above it are forgotten, as
  // the registry forgets them.
  const bool correction =
      change.amendment && change.amendment->kind == Amendment::Kind::CORRECTION;
  switch (message.get_type()) {
    case MessageType::DISP_ORDER: {
      const auto copy = std::make_shared<Order>(*message.get_order());
      order_id = copy->get_order_id();
      open[order_id] = copy;
      break;
    }
    case MessageType::DISP_ITEM_UPDATE: {
      const auto found = open.find(order_id);
      if (found == open.end()) break;
      // The same item the registry changed: the first with the id.
      if (const auto item = found->second->find_item(message.get_item_id())) {
        if (correction) {
          item->take_back_to(message.get_item_status());
        } else {
          item->set_status(message.get_item_status());
          item->set_reached_at(message.get_item_status(), change.at);
        }
      }
      break;
    }
    case MessageType::DISP_ORDER_UPDATE: {
      const auto found = open.find(order_id);
      if (found == open.end()) break;
      if (message.get_order_status() == OrderStatus::DELIVERED) {
        // After this, a pointer obtained earlier from find() for this order must not be used.
        open.erase(found);
      } else if (correction) {
        found->second->take_back_to(message.get_order_status());
      } else {
        found->second->set_status(message.get_order_status());
        found->second->set_reached_at(message.get_order_status(), change.at);
      }
      break;
    }
    default:
      break;
  }
  return Applied::CHANGED;
}

const Order* OrderMirror::find(int order_id) const {
  const auto found = open.find(order_id);
  return found == open.end() ? nullptr : found->second.get();
}
