#include "floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "exceptions.h"
#include "io/framing.h"
#include "io/unique_fd.h"
#include "message.h"
#include "wire/codec.h"

namespace {

constexpr int kWarmup = 1000;

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listening socket on 127.0.0.1 at a port the kernel picks.
UniqueFd listen_loopback(sockaddr_in& addr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) throw IOException("floor: socket failed");
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw IOException("floor: could not listen on the loopback address");
  return fd;
}

std::string encoded(const Message& m) {
  std::string line;
  Wire::encode(m, line);
  return line;
}

}  // namespace

FloorResult measure_floor(int rounds) {
  const std::string request =
      encoded(Message(MessageType::ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS));
  const std::string reply =
      encoded(Message(MessageType::OK, std::string("successful item update")));

  sockaddr_in addr;
  UniqueFd listener = listen_loopback(addr);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  if (!client.valid() ||
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw IOException("floor: could not connect on the loopback address");
  UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  if (!peer.valid()) throw IOException("floor: accept failed");
  set_nodelay(client.get());
  set_nodelay(peer.get());

  const int total = kWarmup + rounds;
  std::thread echo([&] {
    std::string in;
    try {
      for (int i = 0; i < total; ++i) {
        read_string(peer.get(), in);
        write_string(reply, peer.get());
      }
    } catch (const IOException&) {
      // The measuring side saw the failure too and reports it.
    }
  });

  Samples samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  std::string in;
  std::int64_t started = 0;
  try {
    for (int i = 0; i < total; ++i) {
      if (i == kWarmup) started = now_ns();
      std::int64_t t0 = now_ns();
      write_string(request, client.get());
      read_string(client.get(), in);
      if (i >= kWarmup) samples.add(now_ns() - t0);
    }
  } catch (const IOException&) {
    ::shutdown(client.get(), SHUT_RDWR);
    echo.join();
    throw;
  }
  std::int64_t elapsed = now_ns() - started;
  echo.join();

  FloorResult result;
  result.rtt = samples.summarize();
  result.round_trips_per_s = elapsed > 0 ? rounds * 1e9 / static_cast<double>(elapsed) : 0;
  return result;
}
