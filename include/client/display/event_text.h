#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "display/board.h"

// The lines of the display's log face: one per event, as plain text or as
// one JSON object, and the times that go with them.
namespace Display {

// "order 1000 NEW: 10 green tea x2 NEW; 11 rice ball x3 NEW".
std::string order_text(const BoardOrder& order);

// The text of a change applied to board (which must be the board after the
// change), or "" for one that prints nothing: heartbeats and updates for
// unknown orders or items.
//   ORDER_ADDED / ORDER_REPLACED  order_text of the order
//   ITEM_CHANGED                  "item 1000/10 IN_PROGRESS"
//   ORDER_CHANGED / ORDER_REMOVED "order 1000 IN_PROGRESS", "order 1000 DELIVERED"
//   ORDER_LEFT                    "order 1000 DONE"
std::string change_text(const Change& change, const Board& board);

// One line of the JSON log for a change applied to board (the board after
// the change): an object of "time" and then the event's fields in their
// order, compact, or "" for a change that prints nothing (as change_text):
//   "event":"order","order_id":1000,"status":"NEW","items":[
//     {"item_id":10,"description":"green tea","quantity":2,"status":"NEW"}]
//   "event":"item","order_id":1000,"item_id":10,"status":"DONE"
//   "event":"order_status","order_id":1000,"status":"DELIVERED" (or DONE
//   for ORDER_LEFT)
// Invalid UTF-8 in a text becomes U+FFFD, so each line is valid JSON. The
// log face passes rfc3339_local of the moment as time:
// "2024-01-02T12:03:07+00:00".
std::string change_json(const Change& change, const Board& board, const std::string& time);

// The connection's lines, likewise: "event":"connected","server":server
// (then "station":station when the board shows one station only);
// "event":"connection_lost" (or "connection_dead" when dead),
// "reason":reason,"reconnecting":true/false; "event":"waiting","reason".
std::string connected_json(const std::string& time, const std::string& server,
                           const std::string& station = "");
std::string lost_json(const std::string& time, bool dead, const std::string& reason,
                      bool reconnecting);
std::string waiting_json(const std::string& time, const std::string& reason);

// A wall-clock time as local "HH:MM:SS".
std::string clock_text(std::time_t when);

// A wall-clock time in RFC 3339, local with its offset from UTC:
// "2024-01-02T17:33:07+05:30" ("+00:00" in UTC).
std::string rfc3339_local(std::time_t when);

// The log face's lines, each after its local time: "17:33:07 TEXT". Before
// the first line, and again whenever the local date (or its offset from
// UTC) changes, a line gives the date, so that a log kept across midnight
// reads unambiguously: "17:33:07 date 2024-01-02 UTC+05:30". Plain value,
// not thread-safe.
class DatedLines {
 public:
  // The lines to write for text at when: the date line if due, then text's.
  std::vector<std::string> lines(std::time_t when, const std::string& text);

 private:
  std::string last_date;
};

}  // namespace Display
