#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/status.h"
#include "model/timestamp.h"

// One line of an order. A plain value: the constructor validates nothing;
// checking what arrives from the wire is the decoders' job. Not thread-safe.
class Item {
 public:
  Item(int order_id, int item_id, ItemStatus status, const std::string& description, int quantity);
  Item(const Item&) = default;
  Item& operator=(const Item&) = default;

  int get_order_id() const { return order_id; }
  int get_item_id() const { return item_id; }
  ItemStatus get_status() const { return status; }
  std::string get_description() const { return description; }
  // The description without a copy, for encoders; valid while the item lives.
  const std::string& get_description_ref() const { return description; }
  int get_quantity() const { return quantity; }

  // Modifiers for the kitchen ("no onions", "extra cheese"), in the order
  // given; none for an item that came over TCP.
  const std::vector<std::string>& get_notes() const { return notes; }
  void set_notes(std::vector<std::string> n) { notes = std::move(n); }
  // The kitchen station that makes the item ("grill"); empty until the
  // server routes it.
  const std::string& get_station() const { return station; }
  void set_station(std::string s) { station = std::move(s); }

  // Used by the server alone: it stamps the assigned order id and advances
  // the status.
  void set_order_id(int id) { order_id = id; }
  void set_status(ItemStatus s) { status = s; }

  // When the item reached status (NEW, IN_PROGRESS or DONE), stamped by the
  // server; kNotReached for a status not reached, and for any status of an
  // item that never passed through a server (one decoded from the wire).
  Timestamp get_reached_at(ItemStatus s) const;
  void set_reached_at(ItemStatus s, Timestamp at);
  // The time of the current status: when the item last changed.
  Timestamp get_updated_at() const { return get_reached_at(status); }

  // Sets an earlier status (a correction): the time it was first reached is
  // kept, the times of the statuses above it are forgotten, as if it had
  // never gone further.
  void take_back_to(ItemStatus s);

 private:
  int order_id;
  int item_id;
  ItemStatus status;
  std::string description;
  int quantity;
  std::vector<std::string> notes;
  std::string station;
  // Indexed by ItemStatus NEW, IN_PROGRESS, DONE (1..3) less one.
  Timestamp reached_at[3] = {kNotReached, kNotReached, kNotReached};
};
