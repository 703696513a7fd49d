// session_store_bench: what the pages' session writes cost the orders'
// commits when both share one database (WAL: one writer at a time), with
// the real Server, OrderStore and SessionStore in this process on a
// database in --dir (a disk, not a file system in memory).
//
//   session_store_bench --dir D [--updaters 1,16] [--seconds 2] [--rounds 3] [--json]
//
// U threads send the updater's request mix (bench/loadgen's Workload)
// through updater_reply, each waiting for its commit, as a connection
// thread does, on a fresh database each run:
//   - orders alone: the reference;
//   - with a login's session writes (a save, a touch, a remove) every
//     millisecond: far more than a restaurant's logins and touches, which
//     come at most once a minute per session;
//   - with a storm of them: the next as soon as the last is written;
// the last two both with the session writer taking turns with the order
// store (write_turn(), as the server runs) and with SQLite's busy waits
// alone, to show what the turns are for. Rounds of every variant in turn,
// each figure the median of its rounds: the request latency (p50, p99)
// and rate as a ratio to orders alone of the same U, and the time from a
// session write's queueing to its being written (flush) as a ratio to the
// disk floor (4 KiB write + fdatasync), all measured in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "auth/password_hash.h"
#include "exceptions.h"
#include "modes.h"
#include "report.h"
#include "server/dispatch.h"
#include "server/server.h"
#include "stats.h"
#include "store/order_store.h"
#include "store/session_store.h"
#include "workload.h"

namespace {

enum class Sessions { kNone, kEveryMillisecond, kStorm };

// How the session writer and the order store share the write lock: taking
// turns through the store's write_turn(), or SQLite's busy waits alone.
enum class Turns { kShared, kSqliteOnly };

const CredentialTable& no_accounts() {
  // Nobody logs in: one account only because a table needs one.
  static const CredentialTable table = CredentialTable::parse(
      "nobody:" + PasswordHash::hash("unused", "$6$", 1000) + "\n", "session_store_bench");
  return table;
}

struct Measured {
  Samples requests;
  Samples session_writes;  // queueing to written (flush)
  long request_count = 0;
  long session_write_count = 0;
  double seconds = 0;
};

StoredSession session_number(long n) {
  StoredSession session;
  session.key = std::to_string(n) + std::string(60, 'k');
  session.user = "alice";
  session.entry = std::string(64, 'e');
  session.created_at = n;
  session.last_used_at = n;
  return session;
}

// One login's writes: its session saved, used once, and later ended.
void write_one_login(SessionStore& sessions, long n) {
  const StoredSession session = session_number(n);
  sessions.save(session);
  sessions.touch(session.key, n + 1);
  sessions.remove(session.key);
}

Measured measure(const std::string& path, int updaters, double seconds, Sessions mode, Turns turns,
                 std::uint32_t seed) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  Measured out;
  out.seconds = seconds;
  std::atomic<bool> failed{false};
  OrderStore store(path);
  Server server(no_accounts());
  server.restore(store.load());
  store.start([&](const std::string& reason) {
    std::fprintf(stderr, "session_store_bench: commit failed: %s\n", reason.c_str());
    failed = true;
  });
  server.set_durability(&store);
  std::mutex unshared;
  auto sessions = SessionStore::in_database(path, turns == Turns::kShared ? store.write_turn() : unshared);
  sessions->start();
  // A warm-up first: the log and the tables grown past their first pages.
  const std::int64_t start = now_ns() + 300'000'000;
  const std::int64_t stop = start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<Samples> per_thread(static_cast<std::size_t>(updaters));
  std::vector<std::thread> threads;
  for (int u = 0; u < updaters; ++u) {
    threads.emplace_back([&, u] {
      Workload workload(seed + static_cast<std::uint32_t>(u), run_marker(seed));
      std::vector<DisplayKey> caused;
      Samples& mine = per_thread[static_cast<std::size_t>(u)];
      mine.reserve(65536);
      for (;;) {
        const std::int64_t begun = now_ns();
        if (begun >= stop && workload.between_orders()) break;
        Message reply;
        try {
          reply = updater_reply(server, workload.next_request());
        } catch (const std::exception&) {
          break;  // the store stopped: the run is over
        }
        caused.clear();
        workload.take_answer(answer_of_reply(reply), caused);
        if (begun >= start && begun < stop) mine.add(now_ns() - begun);
      }
    });
  }
  std::thread writer;
  if (mode != Sessions::kNone) {
    writer = std::thread([&] {
      long n = 0;
      while (now_ns() < stop) {
        const std::int64_t queued = now_ns();
        write_one_login(*sessions, n++);
        if (mode == Sessions::kStorm) {
          sessions->flush();
        } else {
          sessions->flush();
          const auto next = std::chrono::nanoseconds(queued + 1'000'000 - now_ns());
          if (next.count() > 0) std::this_thread::sleep_for(next);
        }
        // Counted by when it was written: a write queued in the warm-up
        // that waited into the run counts whole (starved writes must show).
        const std::int64_t written = now_ns();
        if (written >= start) {
          out.session_writes.add(written - queued);
          ++out.session_write_count;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (writer.joinable()) writer.join();
  for (auto& mine : per_thread) out.requests.append(mine);
  out.request_count = static_cast<long>(out.requests.size());
  sessions->stop();
  store.stop();
  if (failed) throw Exception("a commit failed");
  return out;
}

// One variant's figures: the median of its rounds.
struct Figures {
  double p50_us = 0, p99_us = 0, rate = 0;
  double writes_per_second = 0, write_p50_us = 0, write_p99_us = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Figures median_figures(std::vector<Measured>& rounds) {
  std::vector<double> p50, p99, rate, writes, write_p50, write_p99;
  for (Measured& m : rounds) {
    const Summary s = m.requests.summarize();
    const Summary w = m.session_writes.summarize();
    p50.push_back(s.p50_us);
    p99.push_back(s.p99_us);
    rate.push_back(static_cast<double>(m.request_count) / m.seconds);
    writes.push_back(static_cast<double>(m.session_write_count) * 3 / m.seconds);
    write_p50.push_back(w.p50_us);
    write_p99.push_back(w.p99_us);
  }
  return {median(p50), median(p99), median(rate), median(writes), median(write_p50), median(write_p99)};
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) counts.push_back(std::stoi(part));
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<int> counts = {1, 16};
  double seconds = 2;
  int rounds_wanted = 3;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--dir" && has_value) {
      dir = argv[++i];
    } else if (arg == "--updaters" && has_value) {
      counts = parse_counts(argv[++i]);
    } else if (arg == "--seconds" && has_value) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--rounds" && has_value) {
      rounds_wanted = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--json") {
      json = true;
    } else {
      dir.clear();
      break;
    }
  }
  if (dir.empty() || counts.empty()) {
    std::fprintf(stderr, "usage: session_store_bench --dir D [--updaters 1,16] [--seconds S] [--rounds R] [--json]\n");
    return 2;
  }
  Report report;
  report.ratio_reference = "orders alone or the disk floor (as each figure says)";
  report.cores = static_cast<int>(std::thread::hardware_concurrency());
  try {
    std::fprintf(stderr, "session_store_bench: disk floor in %s\n", dir.c_str());
    report.runs.push_back(disk_floor_run(dir, 1000));
    const Metric* floor = report.runs.back().find("write + fdatasync p50");
    const double disk_p50 = floor != nullptr ? floor->value : 0;
    const std::string path = dir + "/session-bench.db";
    struct Variant {
      Sessions sessions;
      Turns turns;
      std::string name;
    };
    const std::vector<Variant> variants = {
        {Sessions::kNone, Turns::kShared, "orders alone"},
        {Sessions::kEveryMillisecond, Turns::kShared, "a login each ms, turns"},
        {Sessions::kEveryMillisecond, Turns::kSqliteOnly, "a login each ms, SQLite's waits"},
        {Sessions::kStorm, Turns::kShared, "a storm of logins, turns"},
        {Sessions::kStorm, Turns::kSqliteOnly, "a storm of logins, SQLite's waits"},
    };
    for (int u : counts) {
      // Rounds of every variant in turn, so that a slow moment of a shared
      // disk falls on all of them; each figure is the median of its rounds.
      std::vector<std::vector<Measured>> rounds(variants.size());
      for (int round = 0; round < rounds_wanted; ++round) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
          std::fprintf(stderr, "session_store_bench: U=%d, %s, round %d\n", u, variants[v].name.c_str(), round + 1);
          rounds[v].push_back(measure(path, u, seconds, variants[v].sessions, variants[v].turns,
                                      11 + static_cast<std::uint32_t>(u + round)));
        }
      }
      std::vector<Figures> figures;
      for (auto& measured : rounds) figures.push_back(median_figures(measured));
      for (std::size_t v = 0; v < variants.size(); ++v) {
        const Figures& f = figures[v];
        const Figures& reference = figures[0];
        Run run;
        run.mode = variants[v].name;
        run.params = "U=" + std::to_string(u) + " T=" + std::to_string(static_cast<int>(seconds)) + "s x" +
                     std::to_string(rounds_wanted);
        run.add_ratio("request p50 (to orders alone)", f.p50_us, "us", reference.p50_us);
        run.add_ratio("request p99 (to orders alone)", f.p99_us, "us", reference.p99_us);
        run.add_ratio("requests a second (to orders alone)", f.rate, "1/s", reference.rate);
        if (variants[v].sessions != Sessions::kNone) {
          run.add("session writes a second", f.writes_per_second, "1/s");
          run.add_ratio("session write to written p50 (to disk floor)", f.write_p50_us, "us", disk_p50);
          run.add_ratio("session write to written p99 (to disk floor)", f.write_p99_us, "us", disk_p50);
        }
        report.runs.push_back(run);
      }
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_store_bench: %s\n", e.what());
    return 1;
  }
  if (json)
    report.print_json(stdout);
  else
    report.print_table(stdout);
  return report.error_count() == 0 ? 0 : 1;
}
