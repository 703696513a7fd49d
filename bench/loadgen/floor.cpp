/*
 * Measures what the machine itself costs, as a baseline for the server's figures, using the
 * program's own message encoding on loopback TCP. measure_floor() times a request and reply
 * between two threads over one connection. measure_wake_floor() times how long it takes to wake
 * many sleeping threads, have each write a frame, and read all the frames in one thread. Setup
 * failures in sockets throw IOException.
 */
#include "floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "io/framing.h"
#include "io/unique_fd.h"
#include "message.h"
#include "wire/codec.h"

namespace {

constexpr int kWarmup = 1000;

// Stops the kernel from holding back a small frame until earlier data is acknowledged, a delay
// that would swamp the times measured here.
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
  // getsockname() comes last because the port is known only after bind(); it writes the port into
  // addr, which the callers then connect to. A backlog of 1 is enough, as they accept each
  // connection before making the next.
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
  // One thread can connect and then accept, because the kernel completes the handshake for a
  // listening socket before accept() is called.
  if (!client.valid() ||
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw IOException("floor: could not connect on the loopback address");
  UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  if (!peer.valid()) throw IOException("floor: accept failed");
  set_nodelay(client.get());
  set_nodelay(peer.get());

  // Both loops run this same count, which is how the echo thread ends without a stop signal. With
  // 5000 rounds there are 6000 exchanges and 5000 samples.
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
      // The clock for the throughput starts after the warm-up, matching the rounds that give
      // samples.
      if (i == kWarmup) started = now_ns();
      std::int64_t t0 = now_ns();
      write_string(request, client.get());
      read_string(client.get(), in);
      if (i >= kWarmup) samples.add(now_ns() - t0);
    }
  } catch (const IOException&) {
    ::shutdown(client.get(), SHUT_RDWR);
    // The shutdown ends a read the echo thread may be blocked in, so this join can return. The
    // join is needed before rethrowing, since destroying a thread that is still joinable ends the
    // program.
    echo.join();
    throw;
  }
  // Read before the join, so the end of the echo thread is not part of the time.
  std::int64_t elapsed = now_ns() - started;
  echo.join();

  FloorResult result;
  result.rtt = samples.summarize();
  // Uses only the timed rounds: 5000 in 0.1 s give 50000 per second.
  result.round_trips_per_s = elapsed > 0 ? rounds * 1e9 / static_cast<double>(elapsed) : 0;
  return result;
}

namespace {

// Connected loopback pairs: writers[i] sends to readers[i].
void connect_pairs(int count, std::vector<UniqueFd>& writers, std::vector<UniqueFd>& readers) {
  sockaddr_in addr;
  UniqueFd listener = listen_loopback(addr);
  // Accepting right after each connect keeps the two vectors in step. The listener closes on
  // return, which leaves the accepted connections open.
  for (int i = 0; i < count; ++i) {
    UniqueFd w(::socket(AF_INET, SOCK_STREAM, 0));
    if (!w.valid() || ::connect(w.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw IOException("wake floor: could not connect on the loopback address");
    UniqueFd r(::accept(listener.get(), nullptr, nullptr));
    if (!r.valid()) throw IOException("wake floor: accept failed");
    // Only the writing end needs this; the readers send no data.
    set_nodelay(w.get());
    writers.push_back(std::move(w));
    readers.push_back(std::move(r));
  }
}

}  // namespace

Summary measure_wake_floor(int threads, int rounds, double rate) {
  const std::string frame_data =
      encoded(Message(MessageType::DISP_ITEM_UPDATE, 1000, 10, ItemStatus::IN_PROGRESS));
  // Has to equal the bytes one write_string() puts on the wire, because a round ends by byte
  // count. An encoded line of 40 bytes makes 45, and 100 threads make a round of 4500.
  const std::size_t frame_size = frame_data.size() + 5;
  std::vector<UniqueFd> writers, readers;
  connect_pairs(threads, writers, readers);
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  for (std::size_t i = 0; i < readers.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, readers[i].get(), &ev);
  }

  // Sized once and never resized: a semaphore must not be moved after sem_init(), and the threads
  // wait on these very elements.
  std::vector<sem_t> wake(static_cast<std::size_t>(threads));
  for (auto& s : wake) sem_init(&s, 0, 0);
  std::atomic<bool> stopping{false};
  std::vector<std::thread> sleepers;
  for (std::size_t i = 0; i < wake.size(); ++i)
    sleepers.emplace_back([&, i] {
      while (sem_wait(&wake[i]) == 0 || errno == EINTR) {
        if (stopping) return;
        try {
          write_string(frame_data, writers[i].get());
        } catch (const IOException&) {
          return;
        }
      }
    });

  Samples last;
  // A rate of 200 gives a pause of 5 ms, so rate must be above zero. The pause comes on top of the
  // round itself, so the real rate is lower; it also gives the threads time to go back to sleep.
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  std::vector<char> buffer(64 * 1024);
  epoll_event events[256];
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(interval);
    // Taken before the first post, so the time to wake all threads one after another is included.
    std::int64_t t0 = now_ns();
    for (auto& s : wake) sem_post(&s);
    std::size_t bytes = 0;
    const std::size_t wanted = frame_size * wake.size();
    while (bytes < wanted) {
      int n = ::epoll_wait(epoll.get(), events, 256, 1000);
      if (n <= 0) break;  // a second without data: give the round up
      for (int e = 0; e < n; ++e) {
        // One read per event is enough: epoll is level-triggered here, so bytes left over are
        // reported again by the next epoll_wait().
        ssize_t got = ::read(readers[events[e].data.u64].get(), buffer.data(), buffer.size());
        if (got > 0) bytes += static_cast<std::size_t>(got);
      }
    }
    // A round that was given up adds no sample, so the summary covers complete rounds only.
    if (bytes >= wanted) last.add(now_ns() - t0);
  }
  // Set before the posts, so a thread woken by them sees it and returns. In the other order it
  // could write once more and sleep for good, and the join would hang.
  stopping = true;
  for (auto& s : wake) sem_post(&s);
  for (auto& t : sleepers) t.join();
  // Only after the joins, as a semaphore must not be destroyed while a thread may still wait on
  // it.
  for (auto& s : wake) sem_destroy(&s);
  return last.summarize();
}
