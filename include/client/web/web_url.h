#pragma once

#include <optional>
#include <string>

// The address of a server's web side, as a display is given it:
// "http://HOST[:PORT][/PATH]" or "https://...". Plain values; parsing is a
// pure function, thread-safe.
namespace ClientSide {

struct WebUrl {
  bool tls = false;    // https
  std::string host;    // a name or an address; an IPv6 address without its brackets
  std::string port;    // decimal, 80 or 443 when the URL has none
  std::string prefix;  // the path the server is under ("" at the root), without a final '/'

  // "http://HOST:PORT/PREFIX" (IPv6 in brackets): for headers and logs.
  std::string text() const;
  // What the Host header says: "HOST:PORT".
  std::string authority() const;
};

// The URL of text, or nothing with problem set to why not, as words that
// follow "the URL ": another scheme ("must start with http:// or
// https://"), a user or password in it ("must not hold a user or password":
// the display's stream needs no login, and a password on the command line
// would be in every process listing), no host, a port that is not 1 to
// 65535, a query or fragment, or a character that has no place in a host or
// path (a blank or a control character could change the request the
// display sends).
std::optional<WebUrl> parse_web_url(const std::string& text, std::string& problem);

}  // namespace ClientSide
