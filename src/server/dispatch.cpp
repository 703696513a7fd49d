/*
 * Turns an updater's request into the Server call that carries it out, and the result into a
 * reply. updater_reply answers QUIT itself without touching the Server; everything else goes
 * through dispatch_request.
 */
#include "server/dispatch.h"

#include "exceptions.h"
#include "server/server.h"
#include "wire/enum_text.h"

OperationResult dispatch_request(Server& server, const Message& request) {
  switch (request.get_type()) {
    case MessageType::ORDER_NEW:
      return server.create_order(request.get_order());
    case MessageType::ITEM_UPDATE:
      return server.update_item(request.get_order_id(), request.get_item_id(),
                                request.get_item_status());
    case MessageType::ORDER_UPDATE:
      return server.update_order(request.get_order_id(), request.get_order_status());
    // The exception passes through updater_reply as well, so its caller gets no reply to send.
    default:
      throw ProtocolError("Unexpected " + to_string(request.get_type()) +
                          " message sent by updater client");
  }
}

Message updater_reply(Server& server, const Message& request) {
  if (request.get_type() == MessageType::QUIT) return Message(MessageType::OK, "bye");
  return reply_of(dispatch_request(server, request));
}
