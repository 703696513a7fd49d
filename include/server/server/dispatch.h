#pragma once

#include "message.h"
#include "server/operation_result.h"

class Server;

// The one place that turns a request an updater sends after its login into
// a call on the Server, for the connection's session and anything else that
// serves updater requests (the web side). Thread-safe as the Server's
// operations are.

// ORDER_NEW, ITEM_UPDATE and ORDER_UPDATE carried out by
// Server::create_order, update_item or update_order with the request's
// fields; their result. Any other type (QUIT included: it asks nothing of
// the registry) throws ProtocolError "Unexpected <TYPE> message sent by
// updater client".
OperationResult dispatch_request(Server& server, const Message& request);

// The reply a TCP updater gets for request: OK "bye" for QUIT, otherwise
// reply_of the result of dispatch_request (which may throw as it does).
Message updater_reply(Server& server, const Message& request);
