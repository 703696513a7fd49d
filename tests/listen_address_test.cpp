// The one parser of [ADDR:]PORT that the server's argument and the web
// side's ORDERBOARD_HTTP share: what it takes, the default each side
// passes, and the fault it names for everything else.

#include "io/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ListenAddress, AcceptedFormsAndTheDefaultForABarePort) {
  struct Case {
    const char* text;
    const char* default_host;
    const char* host;
    const char* port;
  };
  // The host comes back without its brackets and the port as plain decimal text, so "09000" gives
  // "9000". With a bare port and an empty default, the host stays empty.
  const Case cases[] = {
      {"9000", "", "", "9000"},  // the server's argument: every address
      {"8080", "127.0.0.1", "127.0.0.1", "8080"},  // the web side's default
      {"1", "", "", "1"},
      {"65535", "", "", "65535"},
      {"09000", "", "", "9000"},  // leading zeros are still that port
      {"127.0.0.1:9000", "", "127.0.0.1", "9000"},
      {"0.0.0.0:8080", "127.0.0.1", "0.0.0.0", "8080"},  // a given host wins
      {"localhost:1", "", "localhost", "1"},
      {"kitchen.lan:443", "", "kitchen.lan", "443"},
      {"[::1]:65535", "", "::1", "65535"},
      {"[::]:80", "127.0.0.1", "::", "80"},
      {"[::ffff:127.0.0.1]:8080", "", "::ffff:127.0.0.1", "8080"},
  };
  for (const auto& c : cases) {
    const ListenAddress address = parse_listen_address(c.text, c.default_host);
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
  }
}

TEST(ListenAddress, RefusedTextsNameTheirFault) {
  struct Case {
    const char* text;
    AddressFault fault;
  };
  const Case cases[] = {
      {"", AddressFault::kEmpty},
      {"0", AddressFault::kPort},
      {"65536", AddressFault::kPort},
      {"99999999999999999999", AddressFault::kPort},
      {"host:", AddressFault::kPort},
      {"host:+80", AddressFault::kPort},
      {"127.0.0.1:http", AddressFault::kPort},
      {"[::1]:", AddressFault::kPort},
      {"[::1]:70000", AddressFault::kPort},
      {"::1:9000", AddressFault::kUnbracketedIpv6},
      {"fe80::1:80", AddressFault::kUnbracketedIpv6},
      {"a:b:80", AddressFault::kUnbracketedIpv6},
      {"http", AddressFault::kMalformed},
      {"-1", AddressFault::kMalformed},
      {" 8080", AddressFault::kMalformed},
      {":9000", AddressFault::kMalformed},
      {"[]:80", AddressFault::kMalformed},
      {"[::1]", AddressFault::kMalformed},
      {"[::1]9000", AddressFault::kMalformed},
      {"[::1:80", AddressFault::kMalformed},
      {"[127.0.0.1]:9000", AddressFault::kMalformed},
      {"[kitchen.lan]:80", AddressFault::kMalformed},
      {"kitchen lan:80", AddressFault::kMalformed},
      {"a/b:80", AddressFault::kMalformed},
      {"host]:80", AddressFault::kMalformed},
  };
  for (const auto& c : cases) {
    try {
      // The default host is not empty here, so ":9000" shows that a missing host before a colon is
      // refused and not filled in from the default.
      const ListenAddress address = parse_listen_address(c.text, "127.0.0.1");
      ADD_FAILURE() << "accepted '" << c.text << "' as " << address.host << " " << address.port;
    } catch (const AddressError& e) {
      EXPECT_EQ(e.fault(), c.fault) << c.text;
      EXPECT_EQ(e.address(), c.text);
      // Only the port fault has its own text. The other three share one, so fault() is what tells
      // them apart; for empty input the message has two spaces before "(use".
      const std::string expected =
          c.fault == AddressFault::kPort
              ? "port must be a number from 1 to 65535: " + std::string(c.text)
              : "malformed address: " + std::string(c.text) + " (use PORT, ADDR:PORT or [IPV6]:PORT)";
      EXPECT_EQ(e.what(), expected);
    }
  }
}

}  // namespace
