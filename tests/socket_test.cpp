#include "io/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "exceptions.h"
#include "io/framing.h"
#include "io/unique_fd.h"

namespace {

// The local port a socket is bound to, as text.
std::string bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  in_port_t port = address.ss_family == AF_INET6
                       ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
  return std::to_string(ntohs(port));
}

// A socket bound to a free loopback port but not listening: connections to
// that port are refused, and nobody else can take the port meanwhile.
UniqueFd bound_not_listening() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// The diagnostic is one line without its newline, with the fixed prefix and
// the lookup's own error text after it; nothing is printed.
void expect_lookup_diagnostic(const std::string& diagnostic, const std::string& printed,
                              const std::string& prefix) {
  EXPECT_EQ(printed, "");
  EXPECT_EQ(diagnostic.rfind(prefix, 0), 0u) << diagnostic;
  EXPECT_GT(diagnostic.size(), prefix.size() + 1) << "no lookup error text: " << diagnostic;
  EXPECT_EQ(diagnostic.find('\n'), std::string::npos) << diagnostic;
}

bool closed_on_exec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(Socket, ListenOnPortInUseFailsAndSaysWhy) {
  UniqueFd first(open_listenfd("0"));
  ASSERT_GE(first.get(), 0);
  const std::string port = bound_port(first.get());
  std::string diagnostic;
  testing::internal::CaptureStderr();
  UniqueFd second(open_listenfd(port.c_str(), &diagnostic));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(second.get(), -1);
  EXPECT_EQ(diagnostic, "cannot listen on port " + port + ": Address already in use");
}

TEST(Socket, ListenOnServiceNameFailsTheLookup) {
  std::string diagnostic;
  testing::internal::CaptureStderr();
  UniqueFd fd(open_listenfd("http", &diagnostic));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fd.get(), -2);
  expect_lookup_diagnostic(diagnostic, printed, "getaddrinfo failed (port http): ");
}

TEST(Socket, ConnectWithServiceNameFailsTheLookup) {
  std::string diagnostic;
  testing::internal::CaptureStderr();
  UniqueFd fd(open_clientfd("127.0.0.1", "http", &diagnostic));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fd.get(), -2);
  expect_lookup_diagnostic(diagnostic, printed, "getaddrinfo failed (127.0.0.1:http): ");
}

TEST(Socket, ConnectToClosedPortFails) {
  UniqueFd holder = bound_not_listening();
  const std::string port = bound_port(holder.get());
  std::string diagnostic = "untouched";
  UniqueFd fd(open_clientfd("127.0.0.1", port.c_str(), &diagnostic));
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(diagnostic, "untouched");  // a refusal is no news worth a line
}

// A listener and a client connected to it over loopback.
class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    listener.reset(open_listenfd("0"));
    ASSERT_GE(listener.get(), 0);
    client.reset(open_clientfd("127.0.0.1", bound_port(listener.get()).c_str()));
    ASSERT_GE(client.get(), 0);
    server.reset(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(server.get(), 0);
  }

  UniqueFd listener;
  UniqueFd client;
  UniqueFd server;
};

// A program started by the server or a client must not inherit their
// sockets (it would keep the port or the connection open).
TEST_F(LoopbackTest, BothSocketsAreClosedOnExec) {
  EXPECT_TRUE(closed_on_exec(listener.get()));
  EXPECT_TRUE(closed_on_exec(client.get()));
}

TEST_F(LoopbackTest, ClientSocketHasNoDelaySet) {
  int value = 0;
  socklen_t size = sizeof value;
  ASSERT_EQ(getsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  EXPECT_NE(value, 0);
}

TEST_F(LoopbackTest, FramesCrossInBothDirections) {
  std::thread echo([this] {
    try {
      std::string request;
      read_string(server.get(), request);
      write_string("OK|" + request, server.get());
    } catch (const IOException& e) {
      ADD_FAILURE() << "server side: " << e.what();
    }
  });
  write_string("LOGIN|UPDATER|alice/secret", client.get());
  std::string reply;
  read_string(client.get(), reply);
  echo.join();
  EXPECT_EQ(reply, "OK|LOGIN|UPDATER|alice/secret");
}

}  // namespace
