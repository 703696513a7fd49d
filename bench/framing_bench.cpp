// Framed strings over a loopback TCP connection (a request and its reply,
// as an updater and its connection thread exchange them) and over a
// socketpair (the cost of the framing itself, without the network stack).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "exceptions.h"
#include "io/framing.h"
#include "io/socket.h"
#include "io/unique_fd.h"

namespace {

std::string bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  in_port_t port = address.ss_family == AF_INET6
                       ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
  return std::to_string(ntohs(port));
}

// Sends every frame it reads straight back until the peer goes away; the
// accepted socket gets TCP_NODELAY as the server's do.
void echo(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    std::string frame;
    for (;;) {
      read_string(fd, frame);
      write_string(frame, fd);
    }
  } catch (const IOException&) {
    // the client closed its end: the run is over
  }
}

void BM_LoopbackRoundTrip(benchmark::State& state) {
  UniqueFd listener(open_listenfd("0"));
  if (!listener.valid()) return state.SkipWithError("cannot listen");
  UniqueFd client(open_clientfd("127.0.0.1", bound_port(listener.get()).c_str()));
  if (!client.valid()) return state.SkipWithError("cannot connect");
  UniqueFd server(accept(listener.get(), nullptr, nullptr));
  if (!server.valid()) return state.SkipWithError("cannot accept");
  std::thread echo_thread(echo, server.get());

  const std::string request(static_cast<std::size_t>(state.range(0)), 'r');
  std::string reply;
  for (auto _ : state) {
    write_string(request, client.get());
    read_string(client.get(), reply);
  }
  benchmark::DoNotOptimize(reply);
  client.reset();
  echo_thread.join();
  state.SetBytesProcessed(state.iterations() * 2 * (state.range(0) + 5));
}
// 31 bytes is "ITEM_UPDATE|1000|10|IN_PROGRESS"; 9998 the largest frame.
BENCHMARK(BM_LoopbackRoundTrip)->Arg(31)->Arg(1000)->Arg(9998)->UseRealTime();

void BM_SocketpairWriteThenRead(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return state.SkipWithError("socketpair");
  UniqueFd writer(fds[0]), reader(fds[1]);

  const std::string data(static_cast<std::size_t>(state.range(0)), 'd');
  std::string got;
  for (auto _ : state) {
    write_string(data, writer.get());
    read_string(reader.get(), got);
  }
  benchmark::DoNotOptimize(got);
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 5));
}
BENCHMARK(BM_SocketpairWriteThenRead)->Arg(0)->Arg(31)->Arg(1000)->Arg(9998);

}  // namespace
