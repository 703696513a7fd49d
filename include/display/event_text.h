#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "display/board.h"

// The lines of the display's log face: one per event, as plain text or as
// one JSON object. The time prefix (local HH:MM:SS) is the caller's.
namespace Display {

// "order 1000 NEW: 10 green tea x2 NEW; 11 rice ball x3 NEW".
std::string order_text(const BoardOrder& order);

// The text of a change applied to board (which must be the board after the
// change), or "" for one that prints nothing: heartbeats and updates for
// unknown orders or items.
//   ORDER_ADDED / ORDER_REPLACED  order_text of the order
//   ITEM_CHANGED                  "item 1000/10 IN_PROGRESS"
//   ORDER_CHANGED / ORDER_REMOVED "order 1000 IN_PROGRESS", "order 1000 DELIVERED"
std::string change_text(const Change& change, const Board& board);

// One line of the JSON log: an object of "time" and then event's fields in
// their order, compact; invalid UTF-8 in a text becomes U+FFFD, so each
// line is valid JSON.
std::string json_line(const std::string& time, const nlohmann::ordered_json& event);

// The fields of a change applied to board (the board after the change), or
// null for one that prints nothing (as change_text):
//   "event":"order","order_id":1000,"status":"NEW","items":[
//     {"item_id":10,"description":"green tea","quantity":2,"status":"NEW"}]
//   "event":"item","order_id":1000,"item_id":10,"status":"DONE"
//   "event":"order_status","order_id":1000,"status":"DELIVERED"
nlohmann::ordered_json change_event(const Change& change, const Board& board);

// json_line of change_event, or "" when that is null.
std::string change_json(const Change& change, const Board& board, const std::string& time);

// The connection's events: "event":"connected","server":server, and
// "event":"connection_lost" (or "connection_dead" when dead),
// "reason":reason,"reconnecting":true/false.
nlohmann::ordered_json connected_event(const std::string& server);
nlohmann::ordered_json lost_event(bool dead, const std::string& reason, bool reconnecting);

// A wall-clock time as local "HH:MM:SS".
std::string clock_text(std::time_t when);

}  // namespace Display
