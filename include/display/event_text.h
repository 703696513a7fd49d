#pragma once

#include <ctime>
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

// The same change as one JSON object with "time" first, or "":
//   {"time":"12:03:07","event":"order","order_id":1000,"status":"NEW","items":[
//     {"item_id":10,"description":"green tea","quantity":2,"status":"NEW"}]}
//   {"time":...,"event":"item","order_id":1000,"item_id":10,"status":"DONE"}
//   {"time":...,"event":"order_status","order_id":1000,"status":"DELIVERED"}
std::string change_json(const Change& change, const Board& board, const std::string& time);

// text as a JSON string literal, quotes included. Bytes from 0x80 up pass
// unchanged (descriptions are taken to be UTF-8); control characters, '"'
// and '\' are escaped.
std::string json_string(const std::string& text);

// A wall-clock time as local "HH:MM:SS".
std::string clock_text(std::time_t when);

}  // namespace Display
