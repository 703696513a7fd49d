#pragma once

#include <string>

#include "message.h"

// What a registry operation did, as a code its callers switch on: the TCP
// reply and the HTTP status are each derived from the code in one table
// (reply_type here, http_status on the web side), never from the text.
// An operation with outcomes of its own adds its codes here and a row to
// each table; the compiler names every table a new code is missing from.
enum class ResultCode {
  CREATED,           // a new order is on the board
  OK,                // the change is made
  UNKNOWN_ORDER,     // no open order has that id
  UNKNOWN_ITEM,      // the order has no item with that id
  STEP_NOT_ALLOWED,  // the status asked for is not a step the item or order may take now
  REFUSED,           // a new order the table does not take as it is
  ORDER_TOO_LARGE,   // a new order whose display line would not fit a frame
  NO_IDS_LEFT,       // every order id has been handed out
  NOT_RECALLABLE,    // an order seen, but not delivered within the recall window
  ALREADY_VOIDED,    // an order voided already (within the recall window)
};

// The outcome of one operation. A plain value; the caller's.
struct OperationResult {
  ResultCode code = ResultCode::OK;
  // The order it created or concerns (the id asked for when there is no
  // such order); 0 for a new order that was refused.
  int order_id = 0;
  // The text the TCP reply carries, as the peers know it ("Created order id
  // 1000", "No order with id 7", ...). For people: no caller reads an
  // outcome from it.
  std::string text;
};

// OK for the codes of a change made (CREATED, OK), ERROR for a refusal: the
// type of the TCP reply.
MessageType reply_type(ResultCode code);

// The TCP reply to an updater: reply_type of the code, with the result's
// text.
Message reply_of(const OperationResult& result);
