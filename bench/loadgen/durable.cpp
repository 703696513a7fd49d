// The durable sweep: the server that keeps its orders in a database beside
// the disk's own floor and beside Redis syncing its append-only file at
// every write, on the same disk, in the same run. The disk and the machine
// are shared, so every figure is the median of three rounds in which the
// systems take turns at each count.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "disk_stats.h"
#include "exceptions.h"
#include "floor.h"
#include "modes.h"

namespace {

constexpr int kRounds = 3;
constexpr double kSeconds = 1.5;
constexpr int kDiskRounds = 500;
const int kCounts[] = {1, 4, 16, 64};

const char* transport_name(Transport transport) {
  switch (transport) {
    case Transport::kHttp:
      return "http";
    case Transport::kRedis:
      return "redis";
    case Transport::kTcp:
      break;
  }
  return "tcp";
}

// One transport at one count, over the rounds.
struct Figures {
  std::vector<double> per_second, p50, p99;
  // The disk's cache flushes (every process's) per request: what group
  // commit saves on a disk that bounds its operations per second.
  std::vector<double> flushes;
  std::vector<std::string> errors;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double figure(const Run& run, const std::string& name) {
  const Metric* m = run.find(name);
  return m ? m->value : 0;
}

struct Medians {
  double per_second = 0, p50 = 0, p99 = 0, flushes = 0;
  bool measured = false;
};

using Key = std::pair<Transport, int>;

class DurableSweep {
 public:
  explicit DurableSweep(const Context& ctx) : ctx_(ctx) {
    transports_.push_back(Transport::kTcp);
    if (!ctx.durable_http_port.empty()) transports_.push_back(Transport::kHttp);
    if (!ctx.redis_port.empty()) transports_.push_back(Transport::kRedis);
    ctx_.endpoint.port = ctx.durable_port;
    ctx_.http_port = ctx.durable_http_port;
  }

  void measure() {
    for (int round = 0; round < kRounds; ++round) {
      measure_disk(round);
      for (int count : kCounts) {
        for (std::size_t k = 0; k < transports_.size(); ++k) {
          // Each round starts with another transport.
          const Transport t = transports_[(k + static_cast<std::size_t>(round)) % transports_.size()];
          std::fprintf(stderr, "loadgen: durable round %d: %s U=%d\n", round + 1, transport_name(t),
                       count);
          ++ctx_.seed;
          const DiskCounters before = read_disk_counters(ctx_.disk_dir);
          const Run run = throughput_of(ctx_, count, kSeconds, t);
          const DiskCounters after = read_disk_counters(ctx_.disk_dir);
          Figures& f = figures_[{t, count}];
          const double requests = figure(run, "requests");
          if (before.known && after.known && requests > 0) {
            f.flushes.push_back(static_cast<double>(after.flushes - before.flushes) / requests);
          }
          f.per_second.push_back(figure(run, "requests per second"));
          f.p50.push_back(figure(run, "round trip p50"));
          f.p99.push_back(figure(run, "round trip p99"));
          f.errors.insert(f.errors.end(), run.errors.begin(), run.errors.end());
        }
      }
    }
  }

  void report(Report& report) const {
    Run disk{"disk-floor", "durable sweep x3", {}, disk_errors_};
    disk.add("write + fdatasync p50", disk_p50(), "us");
    disk.add("write + fdatasync p99", median(disk_p99_), "us");
    report.runs.push_back(disk);
    for (Transport t : transports_) {
      for (int count : kCounts) report.runs.push_back(medians_run(t, count));
    }
    add_targets(report);
  }

 private:
  void measure_disk(int round) {
    std::fprintf(stderr, "loadgen: durable round %d: disk floor\n", round + 1);
    try {
      const Summary s = measure_disk_floor(ctx_.disk_dir, kDiskRounds);
      disk_p50_.push_back(s.p50_us);
      disk_p99_.push_back(s.p99_us);
    } catch (const Exception& e) {
      disk_errors_.push_back(e.what());
    }
  }

  double disk_p50() const { return median(disk_p50_); }

  Medians medians(Transport t, int count) const {
    Medians m;
    const auto it = figures_.find({t, count});
    if (it == figures_.end() || !it->second.errors.empty()) return m;
    m.per_second = median(it->second.per_second);
    m.p50 = median(it->second.p50);
    m.p99 = median(it->second.p99);
    m.flushes = median(it->second.flushes);
    m.measured = m.per_second > 0;
    return m;
  }

  Run medians_run(Transport t, int count) const {
    Run run{"durable", std::string(transport_name(t)) + " U=" + std::to_string(count), {}, {}};
    const auto it = figures_.find({t, count});
    if (it != figures_.end()) run.errors = it->second.errors;
    const Medians m = medians(t, count);
    const Medians redis = medians(Transport::kRedis, count);
    if (t != Transport::kRedis && redis.measured) {
      run.add_ratio("requests/s (x Redis)", m.per_second, "1/s", redis.per_second);
    } else {
      run.add("requests/s", m.per_second, "1/s");
    }
    run.add_ratio("round trip p50 (x disk p50)", m.p50, "us", disk_p50());
    run.add_ratio("round trip p99 (x disk p99)", m.p99, "us", median(disk_p99_));
    if (t != Transport::kRedis && redis.measured) {
      run.add_ratio("round trip p50 (x Redis)", m.p50, "us", redis.p50);
    }
    run.add("disk flushes per request", m.flushes, "");
    return run;
  }

  // part over whole, held to bound (at most or at least); a figure that
  // is missing is "not measured" with missing_note.
  static Target ratio(const std::string& figure, const std::string& bound, double part,
                      double whole, bool at_most, double limit, const std::string& missing_note) {
    Target t;
    t.figure = figure;
    t.bound = bound;
    t.unit = "x";
    const bool measured = part > 0 && whole > 0;
    t.measured = measured ? part / whole : 0;
    t.met = measured && (at_most ? t.measured <= limit : t.measured >= limit);
    if (!measured) t.note = missing_note;
    return t;
  }

  void add_targets(Report& report) const {
    const Medians one = medians(Transport::kTcp, 1);
    const Medians redis_one = medians(Transport::kRedis, 1);
    const double disk = disk_p50();
    const double net = ctx_.floor.rtt.p50_us;
    const std::string no_redis = ctx_.redis_port.empty() ? "no redis-server" : "not measured";

    Target to_disk = ratio("durable U=1 round trip p50 (x disk floor p50)", "<= 1.5", one.p50, disk,
                           true, 1.5, "not measured");
    if (disk > 0) {
      char note[128];
      std::snprintf(note, sizeof note,
                    "loopback floor %.0f us + disk floor %.0f us = %.2f x disk floor", net, disk,
                    (net + disk) / disk);
      to_disk.note = note;
    }
    report.targets.push_back(to_disk);
    // Below Redis: any ratio under one.
    Target below = ratio("durable U=1 round trip p50 (x Redis U=1 p50)", "< 1", one.p50,
                         redis_one.p50, true, 1, no_redis);
    below.met = below.met && below.measured < 1;
    report.targets.push_back(below);
    for (int count : {16, 64}) {
      report.targets.push_back(ratio("durable U=" + std::to_string(count) +
                                         " requests/s (x Redis U=" + std::to_string(count) + ")",
                                     ">= 2", medians(Transport::kTcp, count).per_second,
                                     medians(Transport::kRedis, count).per_second, false, 2,
                                     no_redis));
    }
    // A request waits for one network round trip and one commit: their
    // floors added bound its round trip from below.
    report.targets.push_back(ratio("store round trip p50 (x (floor + disk floor) p50)", "<= 1.5",
                                   one.p50, net + disk, true, 1.5, "not measured"));
    // Group commit: many updaters share one commit.
    report.targets.push_back(ratio("store throughput U=16 / U=1", ">= 8",
                                   medians(Transport::kTcp, 16).per_second, one.per_second, false,
                                   8, "not measured"));
  }

  Context ctx_;
  std::vector<Transport> transports_;
  std::map<Key, Figures> figures_;
  std::vector<double> disk_p50_, disk_p99_;
  std::vector<std::string> disk_errors_;
};

}  // namespace

void run_durable_sweep(const Context& ctx, Report& report) {
  DurableSweep sweep(ctx);
  sweep.measure();
  sweep.report(report);
}
