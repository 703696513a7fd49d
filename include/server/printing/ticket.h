#pragma once

#include <optional>
#include <string>

#include "model/order.h"
#include "model/timestamp.h"
#include "printing/printers_file.h"

// Kitchen tickets as the bytes an ESC/POS printer takes: initialise
// (ESC @), the printer's code page (ESC t), the lines, a feed and a cut
// (GS V). Each line is wrapped at the printer's width (half of it for the
// double-size lines); texts go through the printer's code page
// (code_page.h), so nothing a point-of-sale sends can become a printer
// command. Pure functions; thread-safe.
//
// An order's ticket:
//
//   #1004                      double width and height
//    RUSH                      inverse print, only for a rush order
//   REPRINT                    bold, only for a reprint
//   Dine in, table 12          the type and table, when given
//   Customer: Ana              when given
//   2026-12-24 09:00           the order's creation, server's local time
//   Note: ...                  the order's note, when given
//   ------------------------
//   2 x Burger                 bold: quantity and description
//       no onions              each note indented
//   ------------------------
//   grill                      the printer's name
//
// and as many of them as the printer's copies, each with its cut.

// Why a ticket is printed; a reprint says so on the paper.
enum class TicketKind { NEW_ORDER, REPRINT };

// The ticket of order for printer, with the items of its stations; nullopt
// when none of them is for it.
std::optional<std::string> order_ticket(const Order& order, const PrinterEntry& printer,
                                        TicketKind kind);

// "VOID #1004" (double size), the reason, the time; each copy cut.
std::string void_ticket(int order_id, const std::string& reason, Timestamp at,
                        const PrinterEntry& printer);
// "RECALL #1004" (double size) and the time; each copy cut.
std::string recall_ticket(int order_id, Timestamp at, const PrinterEntry& printer);

// at as the server's local time, "YYYY-MM-DD HH:MM".
std::string ticket_time_text(Timestamp at);
