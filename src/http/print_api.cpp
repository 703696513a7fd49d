/*
 * Builds the JSON listing of the printers' states and reads which printer a reprint request asks
 * for. The reading side shares parse_json_body and ApiRefusal with the order requests, so its
 * faults are refused in the same form.
 */
#include "http/print_api.h"

#include "http/order_api.h"
#include "json/order_json.h"

nlohmann::json printers_json(const std::vector<PrinterState>& states) {
  nlohmann::json printers = nlohmann::json::array();
  for (const PrinterState& state : states) {
    nlohmann::json printer = {
        {"name", state.entry.name},
        {"address", state.entry.address()},
        {"stations", state.entry.stations.empty() ? nlohmann::json("all")
                                                  : nlohmann::json(state.entry.stations)},
        {"width", state.entry.width},
        {"copies", state.entry.copies},
        {"codepage", code_page_number(state.entry.code_page)},
        {"state", condition_name(state.condition)},
        {"since", state.since == kNotReached ? nlohmann::json(nullptr)
                                             : nlohmann::json(to_rfc3339(state.since))},
        {"waiting", state.waiting},
        {"printed", state.printed},
        {"dropped", state.dropped},
    };
    // The reason is present only in these two conditions; clients must not count on the member.
    if (state.condition == PrinterState::Condition::OFFLINE ||
        state.condition == PrinterState::Condition::PAPER_OUT) {
      printer["reason"] = state.reason;
    }
    printers.push_back(std::move(printer));
  }
  return {{"printers", std::move(printers)}};
}

std::optional<std::string> reprint_printer_from_body(const std::string& content_type,
                                                     const std::string& body) {
  // Checked before the content type, so a request without a body needs no Content-Type header. An
  // empty body, a missing printer and null all give nullopt.
  if (body.empty()) return std::nullopt;
  const nlohmann::json value = parse_json_body(content_type, body);
  if (!value.is_object()) throw ApiRefusal(400, "body: must be a JSON object");
  const auto printer = value.find("printer");
  if (printer == value.end() || printer->is_null()) return std::nullopt;
  if (!printer->is_string()) throw ApiRefusal(400, "printer: must be a string");
  return printer->get<std::string>();
}
