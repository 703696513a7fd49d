/*
 * Turns the text of an http or https address into a WebUrl, and a WebUrl back into text. The
 * parser checks the scheme, cuts the rest at its first '/', and leaves host and port to
 * split_authority and the path to its own check. The first check to fail ends the parse with a
 * phrase in problem, which stays untouched on success.
 */
#include "web/web_url.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace ClientSide {

namespace {

// Only text is lowered, so start must be given in lower case.
bool starts_with_ignoring_case(const std::string& text, const char* start) {
  const std::size_t n = std::strlen(start);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  }
  return true;
}

bool host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool ipv6_character(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// Unreserved and sub-delimiter characters, '%' of escapes, ':', '@' and '/'
// (RFC 3986's path characters): nothing that ends the request line.
bool path_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("-._~%!$&'()*+,;=:@/", c) != nullptr;
}

// The limit of five digits keeps strtol far from overflow; the range check then refuses "0" and
// "65536".
bool valid_port(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535;
}

// Splits "HOST[:PORT]" (HOST may be "[v6]") into url; false, with
// problem set, for a malformed one.
bool split_authority(const std::string& authority, WebUrl& url, std::string& problem) {
  std::size_t host_end;  // where ":PORT" would start
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      problem = "must end its IPv6 address with ']'";
      return false;
    }
    // For "[::1]:8080" close is 4, so the host is "::1" without brackets and host_end is 5, the
    // ':' before the port.
    url.host = authority.substr(1, close - 1);
    if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), ipv6_character)) {
      problem = "has no IPv6 address in its brackets: " + url.host;
      return false;
    }
    host_end = close + 1;
    // Without this check "[::1]8080" would lose its '8' as if it were the ':' and pass as port
    // "080".
    if (host_end < authority.size() && authority[host_end] != ':') {
      problem = "has text after its IPv6 address";
      return false;
    }
  } else {
    // With no ':' find gives npos, which min turns into the length: the whole authority is the
    // host.
    host_end = std::min(authority.find(':'), authority.size());
    url.host = authority.substr(0, host_end);
    if (url.host.empty()) {
      problem = "has no host";
      return false;
    }
    if (!std::all_of(url.host.begin(), url.host.end(), host_character)) {
      problem = "has a host name with other characters than letters, digits, '-', '.' and '_'";
      return false;
    }
  }
  if (host_end == authority.size()) {
    // The default depends on url.tls, so the caller must set that first. "host:" does not get
    // here: its empty port fails valid_port.
    url.port = url.tls ? "443" : "80";
    return true;
  }
  url.port = authority.substr(host_end + 1);
  if (!valid_port(url.port)) {
    problem = "needs a port from 1 to 65535";
    return false;
  }
  return true;
}

}  // namespace

std::string WebUrl::text() const {
  return std::string(tls ? "https://" : "http://") + authority() + prefix;
}

std::string WebUrl::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::optional<WebUrl> parse_web_url(const std::string& text, std::string& problem) {
  WebUrl url;
  std::size_t start = 0;
  if (starts_with_ignoring_case(text, "http://")) {
    start = 7;
  } else if (starts_with_ignoring_case(text, "https://")) {
    url.tls = true;
    start = 8;
  } else {
    problem = "must start with http:// or https://";
    return std::nullopt;
  }
  const std::size_t path_start = std::min(text.find('/', start), text.size());
  const std::string authority = text.substr(start, path_start - start);
  // Looked for in the authority alone, since a path may hold '@'. Left to split_authority,
  // "user:pw@host" would be blamed on its port.
  if (authority.find('@') != std::string::npos) {
    problem = "must not hold a user or password";
    return std::nullopt;
  }
  if (authority.find_first_of("?#") != std::string::npos ||
      text.find_first_of("?#", path_start) != std::string::npos) {
    problem = "must not hold a query or fragment ('?' or '#')";
    return std::nullopt;
  }
  if (!split_authority(authority, url, problem)) return std::nullopt;
  std::string path = text.substr(path_start);
  if (!std::all_of(path.begin(), path.end(), path_character)) {
    problem = "has a character in its path that needs escaping (%XX)";
    return std::nullopt;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.prefix = path;
  return url;
}

}  // namespace ClientSide
