#include "model/item.h"

Item::Item(int order_id_, int item_id_, ItemStatus status_, const std::string& description_,
           int quantity_)
    : order_id(order_id_),
      item_id(item_id_),
      status(status_),
      description(description_),
      quantity(quantity_) {}
