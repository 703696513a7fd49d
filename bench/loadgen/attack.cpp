// The attack mode: plays hostile and broken peers from a second loopback
// address while a legitimate updater works from the first, and compares
// the legitimate figures and the server's memory with the quiet ones of the
// same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "connection.h"
#include "exceptions.h"
#include "io/framing.h"
#include "io/socket.h"
#include "modes.h"
#include "proc_status.h"
#include "updater_driver.h"
#include "workload.h"

namespace {

using std::chrono::milliseconds;

// A TCP connection to the server from a given local address, with a small
// receive buffer when receive_buffer > 0 (set before connecting, so the
// window stays small). Invalid when it cannot be made.
UniqueFd connect_from(const std::string& source, const Endpoint& endpoint, int receive_buffer = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // The port is picked at connect time: tens of thousands of sockets bound
  // to the attacking address must not use up the ephemeral ports that the
  // legitimate client on this same machine needs.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.port)));
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, endpoint.host.c_str(), &remote.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return UniqueFd();
  }
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request line and its reply line; "" when the connection failed.
std::string request(int fd, const std::string& line) {
  try {
    write_string(line, fd);
    std::string reply;
    read_string(fd, reply);
    return reply;
  } catch (const IOException&) {
    return "";
  }
}

// The server's resident memory, sampled every 10 ms on a thread of its own;
// the highest sample since the last reset.
class MemorySampler {
 public:
  explicit MemorySampler(long pid) : pid_(pid) {
    if (pid_ != 0) thread_ = std::thread([this] { sample(); });
  }
  ~MemorySampler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void reset() { peak_ = read_proc_status(pid_).rss_kib; }
  long peak_kib() const { return peak_; }

 private:
  void sample() {
    while (!stop_) {
      const ProcStatus status = read_proc_status(pid_);
      if (status.valid && status.rss_kib > peak_) peak_ = status.rss_kib;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  long pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// What the legitimate updater on the first address sees.
struct Legitimate {
  Summary login;  // connect, LOGIN, OK
  Summary round_trip;
  std::string failure;
};

Legitimate measure_legitimate(const Context& ctx, std::uint32_t seed) {
  Legitimate result;
  Samples logins;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t start = now_ns();
    try {
      UniqueFd fd = connect_and_login(ctx.endpoint, ClientMode::UPDATER);
      logins.add(now_ns() - start);
      request(fd.get(), "QUIT|bye");
    } catch (const Exception& e) {
      result.failure = std::string("login: ") + e.what();
      return result;
    }
  }
  result.login = logins.summarize();
  DriveResult drive;
  try {
    UniqueFd fd = connect_and_login(ctx.endpoint, ClientMode::UPDATER);
    Workload workload(seed, run_marker(seed));
    DriveLimits limits;
    limits.max_requests = 2000;
    drive_updater(fd.get(), workload, limits, false, drive);
  } catch (const Exception& e) {
    result.failure = std::string("updater: ") + e.what();
    return result;
  }
  if (!drive.failure.empty()) result.failure = drive.failure;
  result.round_trip = drive.all.summarize();
  return result;
}

// Idle sockets and password-guessing loops from the attacking address.
class Flood {
 public:
  Flood(const Context& ctx, const AttackParams& params) : ctx_(ctx), params_(params) {}
  ~Flood() { stop(); }

  void start() {
    opener_ = std::thread([this] { open_idle(); });
    for (int g = 0; g < params_.guessers; ++g) guessers_.emplace_back([this, g] { guess(g); });
  }
  void stop() {
    stop_ = true;
    if (opener_.joinable()) opener_.join();
    for (auto& t : guessers_)
      if (t.joinable()) t.join();
    guessers_.clear();
    idle_.clear();
  }
  // Until every idle socket has been tried (at most 60 s).
  void wait_opened() {
    const std::int64_t deadline = now_ns() + 60'000'000'000;
    while (!opener_done_ && now_ns() < deadline) std::this_thread::sleep_for(milliseconds(50));
  }
  long guesses() const { return guesses_; }
  long closed_unanswered() const { return closed_unanswered_; }
  long idle_opened() const { return idle_opened_; }
  // The idle sockets the server still holds open.
  long idle_still_open() {
    long open = 0;
    for (const UniqueFd& fd : idle_) {
      pollfd entry{fd.get(), POLLIN | POLLRDHUP, 0};
      if (::poll(&entry, 1, 0) == 0) ++open;
    }
    return open;
  }

 private:
  void open_idle() {
    for (int i = 0; i < params_.idle && !stop_; ++i) {
      UniqueFd fd = connect_from(params_.source, ctx_.endpoint);
      if (!fd.valid()) continue;  // refused or out of ports: try the next
      idle_.push_back(std::move(fd));
      ++idle_opened_;
    }
    opener_done_ = true;
  }
  void guess(int g) {
    const std::string user = ctx_.endpoint.credentials.substr(0, ctx_.endpoint.credentials.find('/'));
    for (long i = 0; !stop_; ++i) {
      UniqueFd fd = connect_from(params_.source, ctx_.endpoint);
      if (!fd.valid()) {
        std::this_thread::sleep_for(milliseconds(10));
        continue;
      }
      const std::string reply =
          request(fd.get(), "LOGIN|UPDATER|" + user + "/wrong-" + std::to_string(g) + "-" +
                                std::to_string(i));
      if (reply.rfind("ERROR", 0) == 0) {
        ++guesses_;
      } else {
        ++closed_unanswered_;
      }
    }
  }

  const Context& ctx_;
  const AttackParams& params_;
  std::atomic<bool> stop_{false};
  std::atomic<long> guesses_{0};
  std::atomic<long> closed_unanswered_{0};
  std::atomic<long> idle_opened_{0};
  std::atomic<bool> opener_done_{false};
  std::vector<UniqueFd> idle_;  // touched by the opener until stop, then by the caller
  std::thread opener_;
  std::vector<std::thread> guessers_;
};

// Creates, advances and delivers `orders` orders of about 9,900 bytes each
// through fd: a burst of large DISP_ORDER frames for every display.
std::string burst_of_large_orders(int fd, int orders) {
  const std::string description(9900, 'x');
  for (int i = 0; i < orders; ++i) {
    const std::string created = request(fd, "ORDER_NEW|1,NEW,1:1:NEW:" + description + ":1");
    const std::string prefix = "OK|Created order id ";
    if (created.rfind(prefix, 0) != 0) return "ORDER_NEW answered '" + created + "'";
    const std::string id = created.substr(prefix.size());
    for (const std::string& line : {"ITEM_UPDATE|" + id + "|1|IN_PROGRESS",
                                    "ITEM_UPDATE|" + id + "|1|DONE",
                                    "ORDER_UPDATE|" + id + "|DELIVERED"}) {
      if (request(fd, line).rfind("OK", 0) != 0) return "'" + line + "' refused";
    }
  }
  return "";
}

// Displays that log in from the attacking address and never read; a small
// receive buffer so that the server's writes to them stall early.
std::vector<UniqueFd> stalled_displays(const Context& ctx, const AttackParams& params) {
  std::vector<UniqueFd> displays;
  for (int i = 0; i < params.stalled; ++i) {
    UniqueFd c = connect_from(params.source, ctx.endpoint, 4096);
    if (!c.valid()) continue;
    if (request(c.get(), "LOGIN|DISPLAY|" + ctx.endpoint.credentials) != "OK|successful login") continue;
    displays.push_back(std::move(c));
  }
  return displays;
}

// Of these displays, the ones the server has closed: their stream ends once
// what was already sent has been read (at most 20 s).
long dropped(std::vector<UniqueFd>& displays) {
  long closed = 0;
  char buffer[65536];
  for (UniqueFd& fd : displays) {
    const std::int64_t deadline = now_ns() + 20'000'000'000;
    for (;;) {
      pollfd entry{fd.get(), POLLIN, 0};
      if (now_ns() > deadline || ::poll(&entry, 1, 1000) <= 0) break;
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) {
        ++closed;
        break;
      }
    }
  }
  return closed;
}

void add_legitimate(Run& run, const std::string& phase, const Legitimate& m, const Context& ctx) {
  run.add_ratio(phase + " login p50", m.login.p50_us, "us", ctx.floor.rtt.p50_us);
  run.add_ratio(phase + " round trip p50", m.round_trip.p50_us, "us", ctx.floor.rtt.p50_us);
  run.add_ratio(phase + " round trip p99", m.round_trip.p99_us, "us", ctx.floor.rtt.p99_us);
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

}  // namespace

Run attack_run(const Context& ctx, const AttackParams& params) {
  Run run{"attack",
          "N=" + std::to_string(params.idle) + " K=" + std::to_string(params.guessers) +
              " M=" + std::to_string(params.stalled) + " from " + params.source,
          {}, {}};
  MemorySampler memory(ctx.server_pid);
  if (ctx.server_pid == 0) run.errors.push_back("--server-pid is needed for the memory figures");

  // Quiet: the legitimate figures alone.
  memory.reset();
  const Legitimate quiet = measure_legitimate(ctx, ctx.seed);
  const long quiet_peak = memory.peak_kib();
  if (!quiet.failure.empty()) run.errors.push_back("quiet: " + quiet.failure);
  add_legitimate(run, "quiet", quiet, ctx);

  // Idle sockets and guessing loops from the other address.
  {
    Flood flood(ctx, params);
    memory.reset();
    const std::int64_t start = now_ns();
    flood.start();
    flood.wait_opened();
    std::this_thread::sleep_for(milliseconds(1000));
    const Legitimate attacked = measure_legitimate(ctx, ctx.seed + 1);
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    const long held = flood.idle_still_open();
    const long guesses = flood.guesses();
    const long unanswered = flood.closed_unanswered();
    const long opened = flood.idle_opened();
    flood.stop();
    if (!attacked.failure.empty()) run.errors.push_back("attacked: " + attacked.failure);
    add_legitimate(run, "attacked", attacked, ctx);
    run.add("attacked login p50 / quiet", ratio(attacked.login.p50_us, quiet.login.p50_us), "x");
    run.add("attacked round trip p50 / quiet",
            ratio(attacked.round_trip.p50_us, quiet.round_trip.p50_us), "x");
    run.add("idle sockets opened", static_cast<double>(opened), "");
    run.add("idle sockets the server held", static_cast<double>(held), "");
    run.add("wrong guesses per second", seconds > 0 ? guesses / seconds : 0, "1/s");
    run.add("guessing connections closed unanswered per second",
            seconds > 0 ? unanswered / seconds : 0, "1/s");
    run.add("server peak RSS, quiet", static_cast<double>(quiet_peak), "KiB");
    run.add("server peak RSS, attacked", static_cast<double>(memory.peak_kib()), "KiB");
  }

  // A burst of large orders, first with no display, then with stalled ones.
  try {
    UniqueFd updater = connect_and_login(ctx.endpoint, ClientMode::UPDATER);
    std::this_thread::sleep_for(milliseconds(500));
    memory.reset();
    std::string failure = burst_of_large_orders(updater.get(), params.burst_orders);
    const long burst_quiet_peak = memory.peak_kib();
    std::vector<UniqueFd> stalled = stalled_displays(ctx, params);
    memory.reset();
    if (failure.empty()) failure = burst_of_large_orders(updater.get(), params.burst_orders);
    const long burst_stalled_peak = memory.peak_kib();
    if (!failure.empty()) run.errors.push_back("burst: " + failure);
    request(updater.get(), "QUIT|bye");
    const long buffer_kib = static_cast<long>(params.display_buffer / 1024);
    run.add("stalled displays", static_cast<double>(stalled.size()), "");
    run.add("stalled displays dropped", static_cast<double>(dropped(stalled)), "");
    run.add("server peak RSS, burst alone", static_cast<double>(burst_quiet_peak), "KiB");
    run.add("server peak RSS, burst with stalled displays", static_cast<double>(burst_stalled_peak),
            "KiB");
    run.add("allowed: 2 x alone + M x buffer",
            static_cast<double>(2 * burst_quiet_peak + static_cast<long>(stalled.size()) * buffer_kib),
            "KiB");
  } catch (const Exception& e) {
    run.errors.push_back(std::string("burst: ") + e.what());
  }
  return run;
}
