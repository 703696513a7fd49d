#pragma once

// Equality of every field of an Item or an Order (an order's items by value
// and in order, times included), and printers, so that EXPECT_EQ on two
// orders shows both in full when they differ. For tests only: the model
// itself has no use for comparing orders.

#include <iosfwd>

#include "model/item.h"
#include "model/order.h"

bool operator==(const Item& a, const Item& b);
bool operator!=(const Item& a, const Item& b);
bool operator==(const Order& a, const Order& b);
bool operator!=(const Order& a, const Order& b);

// "1000:10 IN_PROGRESS \"green tea\" x2 +\"no ice\" at bar @[t1 t2 t3]"
// (notes and station when given; times in ms, 0 for a status not reached).
void PrintTo(const Item& item, std::ostream* out);
// "order 1000 NEW @[t1 t2 t3 t4] [details, when given] {item; item}".
void PrintTo(const Order& order, std::ostream* out);
