/*
 * Turns an operation's outcome into the reply message: the code decides only between OK and ERROR,
 * and the text is passed on as it stands, so it alone tells one refusal from another.
 */
#include "server/operation_result.h"

MessageType reply_type(ResultCode code) {
  switch (code) {
    case ResultCode::CREATED:
    case ResultCode::OK:
      return MessageType::OK;
    case ResultCode::UNKNOWN_ORDER:
    case ResultCode::UNKNOWN_ITEM:
    case ResultCode::STEP_NOT_ALLOWED:
    case ResultCode::REFUSED:
    case ResultCode::ORDER_TOO_LARGE:
    case ResultCode::NO_IDS_LEFT:
    case ResultCode::NOT_RECALLABLE:
    case ResultCode::ALREADY_VOIDED:
      return MessageType::ERROR;
  }
  return MessageType::ERROR;  // not reached: every code is listed above
}

Message reply_of(const OperationResult& result) {
  return Message(reply_type(result.code), result.text);
}
