#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "printing/print_service.h"

// The printers' side of the JSON API (docs/api.md): their states for
// GET /api/printers and the body of POST /api/orders/ID/print. Pure
// functions; thread-safe.

// {"printers":[{"name":"grill","address":"192.0.2.10:9100",
// "stations":["grill"] or "all","width":42,"copies":1,"codepage":437,
// "state":"offline","since":"...Z" or null,"reason":"...","waiting":3,
// "printed":10,"dropped":0}, ...]} in the file's order; "reason" only while
// offline or out of paper.
nlohmann::json printers_json(const std::vector<PrinterState>& states);

// The printer a reprint asks for: nullopt for an empty body (every printer
// of the order's stations), else the "printer" of {"printer":"grill"}.
// Throws ApiRefusal 415 or 400 as parse_json_body does, 400 for a body that
// is not an object or a printer that is not a string.
std::optional<std::string> reprint_printer_from_body(const std::string& content_type,
                                                     const std::string& body);
