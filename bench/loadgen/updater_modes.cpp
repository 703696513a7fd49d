/*
 * Turns measurements into Run reports whose latencies stand beside the loopback floor in the
 * Context, so that floor has to be measured first. The round-trip and throughput modes share one
 * body each for TCP, HTTP and Redis: connect_writer opens the transport, and Writer::drive hides
 * which one it is. Exceptions caught here and failures noted in a DriveResult end up as texts in
 * run.errors, so a report comes back even when a mode fails.
 */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "exceptions.h"
#include "http_writer.h"
#include "redis_writer.h"
#include "modes.h"
#include "updater_driver.h"

namespace {

// f must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A run can earn both notes, as requests may have been refused before the connection failed.
void note_failures(Run& run, const DriveResult& r) {
  if (!r.failure.empty()) run.errors.push_back("updater connection failed: " + r.failure);
  if (r.refused > 0)
    run.errors.push_back(std::to_string(r.refused) +
                         " request(s) refused, first: " + r.first_refusal);
}

}  // namespace

std::string run_marker(std::uint32_t seed) {
  // The seed keeps the marker apart between runs of one process; the random
  // part keeps it apart from earlier processes against the same server.
  static const std::uint32_t process_part = std::random_device{}();
  char buf[16];
  // The product wraps at 32 bits, and the odd factor maps different seeds to different products,
  // so markers within a process differ exactly when their seeds do. The text is 10 characters,
  // "lg" and eight hex digits.
  std::snprintf(buf, sizeof buf, "lg%08x", seed * 2654435761u ^ process_part);
  return buf;
}

Run floor_run(const FloorResult& floor) {
  Run run{"floor", "loopback ping-pong", {}, {}};
  // The floor is passed as its own baseline.
  run.add_latency("round trip", floor.rtt, floor.rtt);
  run.add("round trips", static_cast<double>(floor.rtt.count), "");
  run.add("round trips per second", floor.round_trips_per_s, "1/s");
  return run;
}

Run wake_floor_run(const Context& ctx, int threads, double rate) {
  Run run{"wake-floor",
          "D=" + std::to_string(threads) + " R=" + std::to_string(static_cast<long>(rate)),
          {},
          {}};
  try {
    Summary last = measure_wake_floor(threads, 200, rate);
    run.add("rounds", static_cast<double>(last.count), "");
    run.add_ratio("last arrival p50", last.p50_us, "us", ctx.floor.rtt.p50_us);
    run.add_ratio("last arrival p99", last.p99_us, "us", ctx.floor.rtt.p99_us);
    run.add_ratio("last arrival max", last.max_us, "us", ctx.floor.rtt.max_us);
    // Rounds that did not complete are reported beside the figures, not instead of them: a count
    // of 197 adds an error for 3 rounds.
    if (last.count < 200)
      run.errors.push_back(std::to_string(200 - last.count) + " round(s) did not complete");
  } catch (const Exception& e) {
    run.errors.push_back(e.what());
  }
  return run;
}

namespace {

const char* transport_prefix(Transport transport) {
  switch (transport) {
    case Transport::kHttp:
      return "http ";
    case Transport::kRedis:
      return "redis ";
    case Transport::kTcp:
      break;
  }
  return "";
}

// One writer's connection, TCP updater, HTTP client or Redis client, and
// how it sends.
struct Writer {
  // connect_writer fills one of these three. drive looks for http, then redis, and otherwise takes
  // tcp to be connected.
  UniqueFd tcp;
  std::unique_ptr<HttpWriter> http;
  std::unique_ptr<RedisWriter> redis;
  // The lambdas hold this, so the Writer must stay in place until drive returns. Only the TCP
  // branch ends with a QUIT. No changes are recorded, because these modes report round trips and
  // rates only.
  void drive(Workload& workload, const DriveLimits& limits, DriveResult& result) {
    if (http) {
      drive_requests([this](const Message& m) { return http->exchange(m); }, workload, limits, false,
                     result);
    } else if (redis) {
      drive_requests([this](const Message& m) { return redis->exchange(m); }, workload, limits,
                     false, result);
    } else {
      drive_updater(tcp.get(), workload, limits, false, result);
    }
  }
};

Writer connect_writer(const Context& ctx, Transport transport) {
  Writer w;
  switch (transport) {
    case Transport::kHttp:
      w.http = std::make_unique<HttpWriter>(ctx.endpoint.host, ctx.http_port, ctx.endpoint.credentials);
      break;
    case Transport::kRedis:
      w.redis = std::make_unique<RedisWriter>(ctx.endpoint.host, ctx.redis_port, run_marker(ctx.seed));
      break;
    case Transport::kTcp:
      w.tcp = connect_and_login(ctx.endpoint, ClientMode::UPDATER);
      break;
  }
  return w;
}

Run rtt_of(const Context& ctx, long requests, double rate, Transport transport) {
  Run run{std::string(transport_prefix(transport)) + "rtt",
          "N=" + std::to_string(requests) + (rate > 0 ? " R=" + fmt("%g", rate) : ""), {}, {}};
  DriveResult result;
  try {
    Writer writer = connect_writer(ctx, transport);
    Workload workload(ctx.seed, run_marker(ctx.seed));
    DriveLimits limits;
    limits.max_requests = requests;
    limits.rate_per_s = rate;
    writer.drive(workload, limits, result);
  } catch (const Exception& e) {
    // Reached when connecting fails, so there are no figures to report. A transport failure during
    // the drive lands in result.failure instead, and the requests measured before it are still
    // reported below.
    run.errors.push_back(e.what());
    return run;
  }
  note_failures(run, result);
  run.add("requests", static_cast<double>(result.requests), "");
  run.add_latency("all", result.all.summarize(), ctx.floor.rtt);
  // Depends on the RequestKind values running from 0 to kRequestKinds - 1, the same index
  // drive_requests uses for by_kind.
  for (int k = 0; k < kRequestKinds; ++k)
    run.add_latency(request_kind_name(static_cast<RequestKind>(k)), result.by_kind[k].summarize(),
                    ctx.floor.rtt);
  return run;
}

}  // namespace

Run throughput_of(const Context& ctx, int updaters, double seconds, Transport transport) {
  Run run{std::string(transport_prefix(transport)) + "throughput",
          "U=" + std::to_string(updaters) + " T=" + fmt("%gs", seconds), {}, {}};
  std::vector<Writer> writers;
  try {
    // Every connection is opened before the clock starts, which keeps logins out of the rate. It
    // also means the vector no longer grows, and so moves no Writer, once threads use its
    // elements.
    for (int i = 0; i < updaters; ++i) writers.push_back(connect_writer(ctx, transport));
  } catch (const Exception& e) {
    run.errors.push_back(std::string(transport == Transport::kTcp ? "updater login failed: "
                                                                  : "connection failed: ") +
                         e.what());
    return run;
  }
  // Sized in advance so that each thread fills its own element without a lock; the elements are
  // read only after the joins.
  std::vector<DriveResult> results(static_cast<std::size_t>(updaters));
  std::vector<std::thread> threads;
  std::int64_t start = now_ns();
  DriveLimits limits;
  // One deadline for all threads, counted from before they are launched. DriveLimits finishes open
  // orders by default, so a thread may run somewhat past it.
  limits.deadline_ns = start + static_cast<std::int64_t>(seconds * 1e9);
  for (int i = 0; i < updaters; ++i)
    threads.emplace_back([&, i] {
      // Neighbouring seeds give the updaters different order mixes, while the shared marker still
      // ties their orders to one run.
      Workload workload(ctx.seed + static_cast<std::uint32_t>(i), run_marker(ctx.seed));
      writers[static_cast<std::size_t>(i)].drive(workload, limits, results[static_cast<std::size_t>(i)]);
    });
  for (auto& t : threads) t.join();

  Samples all;
  long requests = 0;
  std::int64_t end = start;
  for (const auto& r : results) {
    note_failures(run, r);
    all.append(r.all);
    requests += r.requests;
    end = std::max(end, r.finished_ns);
  }
  // Measured to the last finisher rather than to the deadline, since requests made while finishing
  // orders count too. With 4 updaters, 42000 requests and a last finish at 2.1 s, the rate is
  // 20000 per second, 5000 per updater.
  double elapsed = static_cast<double>(end - start) / 1e9;
  double rate = elapsed > 0 ? static_cast<double>(requests) / elapsed : 0;
  run.add("requests", static_cast<double>(requests), "");
  run.add("requests per second", rate, "1/s");
  run.add("per updater per second", rate / updaters, "1/s");
  run.add_latency("round trip", all.summarize(), ctx.floor.rtt);
  return run;
}

Run rtt_run(const Context& ctx, long requests, double rate) {
  return rtt_of(ctx, requests, rate, Transport::kTcp);
}

Run throughput_run(const Context& ctx, int updaters, double seconds) {
  return throughput_of(ctx, updaters, seconds, Transport::kTcp);
}

Run http_rtt_run(const Context& ctx, long requests) {
  return rtt_of(ctx, requests, 0, Transport::kHttp);
}

Run http_throughput_run(const Context& ctx, int clients, double seconds) {
  return throughput_of(ctx, clients, seconds, Transport::kHttp);
}
