#pragma once

#include <string>

// Why a change goes against the forward rules of the order table: staff
// took a step back (a correction), brought a delivered order back onto the
// board (a recall) or took an order off it (a void). Every change such an
// operation makes carries one, shared by every receiver and never modified
// once published; ordinary changes carry none.
struct Amendment {
  enum class Kind { CORRECTION, RECALL, VOID };

  Kind kind = Kind::CORRECTION;
  // The account that asked for it.
  std::string account;
  // A void's reason (checked text: UTF-8, one line); empty otherwise.
  std::string reason;
};

// "correction", "recall", "void": the name of the kind in the store, the
// audit lines and the JSON events.
const char* amendment_name(Amendment::Kind kind);
