/*
 * Keeps an item's status and the time at which each status from NEW to DONE was reached, one slot
 * per status.
 */
#include "model/item.h"

#include <cassert>

Item::Item(int order_id_, int item_id_, ItemStatus status_, const std::string& description_,
           int quantity_)
    : order_id(order_id_),
      item_id(item_id_),
      status(status_),
      description(description_),
      quantity(quantity_) {}

namespace {

int time_slot(ItemStatus s) {
  assert(s >= ItemStatus::NEW && s <= ItemStatus::DONE);
  return static_cast<int>(s) - static_cast<int>(ItemStatus::NEW);
}

}  // namespace

Timestamp Item::get_reached_at(ItemStatus s) const {
  // Reading accepts a status outside the range, while set_reached_at() asserts on it.
  if (s < ItemStatus::NEW || s > ItemStatus::DONE) return kNotReached;
  return reached_at[time_slot(s)];
}

void Item::set_reached_at(ItemStatus s, Timestamp at) {
  reached_at[time_slot(s)] = at;
}

void Item::take_back_to(ItemStatus s) {
  assert(s >= ItemStatus::NEW && s <= ItemStatus::DONE);
  status = s;
  // The time of s itself stays; only later statuses are cleared.
  for (int above = static_cast<int>(s) + 1; above <= static_cast<int>(ItemStatus::DONE); ++above) {
    reached_at[time_slot(static_cast<ItemStatus>(above))] = kNotReached;
  }
}
