/*
 * Builds what HTTP answers have in common: protective headers, short texts for status codes, and
 * JSON bodies. An error takes the same path as any other JSON reply, so both are marked no-store
 * and end in a newline.
 */
#include "http/responses.h"

#include "json/order_json.h"

HttpFields security_headers(bool tls) {
  HttpFields fields = {
      {"Content-Security-Policy", "default-src 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  };
  // Browsers ignore this header over plain HTTP, so it goes out with TLS only; 31536000 seconds
  // are 365 days.
  if (tls) fields.emplace_back("Strict-Transport-Security", "max-age=31536000");
  return fields;
}

std::string status_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 416: return "range not satisfiable";
    case 431: return "request headers too large";
    case 500: return "internal error";
    case 503: return "service unavailable";
    default: return "request failed";
  }
}

void send_json(HttpReply& reply, int status, const nlohmann::json& value) {
  reply.status = status;
  reply.set_header("Cache-Control", "no-store");
  reply.set_text(dump_json(value) + "\n", "application/json; charset=utf-8");
}

void send_error(HttpReply& reply, int status, const std::string& text) {
  // The inner pair becomes one member, so the body is an object with the single key error.
  send_json(reply, status, {{"error", text}});
}
