#pragma once

#include <memory>

#include "message.h"

class Server;

// What the server answers to one message an updater sends after its login;
// the one place that turns a request into a call on the Server, for the
// connection's session and anything else that serves updater requests.
//
// QUIT gets OK "bye". ORDER_NEW, ITEM_UPDATE and ORDER_UPDATE get the
// reply of Server::create_order, update_item or update_order, or an ERROR
// carrying the text of the SemanticError the operation threw. Any other
// type throws ProtocolError "Unexpected <TYPE> message sent by updater
// client". The reply is new and the caller's; thread-safe as the Server's
// operations are.
std::shared_ptr<Message> dispatch_request(Server& server, const Message& request);
