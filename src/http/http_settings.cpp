#include "http/http_settings.h"

namespace {

const char* const kAddressSetting = "ORDERBOARD_HTTP";

[[noreturn]] void refuse(const std::string& why) {
  throw SettingError(std::string(kAddressSetting) + ": " + why);
}

int parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) refuse("PORT must be a whole number from 1 to 65535");
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') refuse("PORT must be a whole number from 1 to 65535");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) refuse("PORT must be a whole number from 1 to 65535");
  return port;
}

}  // namespace

HttpSettings parse_http_address(const std::string& text) {
  HttpSettings settings;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    settings.port = parse_port(text);
    return settings;
  }
  std::string address = text.substr(0, colon);
  if (!address.empty() && address.front() == '[') {
    if (address.size() < 3 || address.back() != ']') refuse("expected [ADDR:]PORT, got '" + text + "'");
    address = address.substr(1, address.size() - 2);
  } else if (address.find(':') != std::string::npos) {
    refuse("an address with ':' goes in brackets, as in [::1]:8080");
  }
  if (address.empty()) refuse("expected [ADDR:]PORT, got '" + text + "'");
  settings.address = address;
  settings.port = parse_port(text.substr(colon + 1));
  return settings;
}

std::optional<HttpSettings> http_settings_from_environment() {
  const auto address = setting_text(kAddressSetting);
  if (!address) return std::nullopt;
  HttpSettings settings = parse_http_address(*address);
  settings.max_streams =
      static_cast<std::size_t>(setting_number("ORDERBOARD_HTTP_STREAMS", 64, 1, 10000));
  settings.stream_backlog =
      static_cast<std::size_t>(setting_number("ORDERBOARD_HTTP_STREAM_BACKLOG", 1000, 1, 1000000));
  settings.session_idle =
      std::chrono::seconds(setting_number("ORDERBOARD_HTTP_SESSION_IDLE", 43200, 1, 43200));
  return settings;
}
