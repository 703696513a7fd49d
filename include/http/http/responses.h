#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "http/http_message.h"

// The shapes of the HTTP side's answers, in one place. Pure functions of
// their arguments on the caller's reply; thread-safe.

// The headers every response carries, errors and pages alike: no script or
// style from anywhere but this server (no inline script either), no content
// sniffing, no framing by other sites, no referrer leaving the kitchen.
// Under HTTPS (tls) also Strict-Transport-Security: a browser that has
// been here once never tries plain HTTP for this host again.
HttpFields security_headers(bool tls);

// status and value as compact JSON (application/json; charset=utf-8),
// never cached.
void send_json(HttpReply& reply, int status, const nlohmann::json& value);

// A short lower-case text for an HTTP status: "not found", "bad request",
// ...; "request failed" for one without its own.
std::string status_text(int status);

// status and {"error": text}. text is this system's own message (or a
// refusal text of the registry), never raw request bytes.
void send_error(HttpReply& reply, int status, const std::string& text);
