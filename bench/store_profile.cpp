// store_profile: where the time of one durable request goes, phase by
// phase, with the real Server and OrderStore in this process on a database
// in --dir (a disk, not a file system in memory).
//
//   store_profile --dir D [--updaters 1,64] [--seconds 2] [--json]
//
// U threads send the updater's request mix (bench/loadgen's Workload)
// through dispatch_request, as a connection thread does after it has read a
// request, so the figures hold everything but the socket. Two probes that
// change nothing the store does:
//   - a Durability between the Server and the store notes when each
//     request's operation is sealed and when its wait returns;
//   - an SQLite VFS over the default one notes every write and sync of the
//     database and its log, and the log's write and checkpoint locks, on
//     whichever thread makes them;
//   - this program's own fdatasync, which every call in the process
//     reaches, notes a sync made outside SQLite (should the store ever
//     sync the log itself).
// From these, per request: the registry operation (call to seal), the wait
// for the store to begin the transaction that holds it, that transaction
// up to its last log write, from there until a sync of the log has put it
// on disk, and the wake-up (sync over to the call's return); per
// transaction: the SQL statements (BEGIN to the first log write) and the
// log write; per sync of the log: its length and what it held;
// checkpoints. Each latency beside the disk floor (4 KiB write +
// fdatasync) of the same directory measured in the same run.
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "auth/password_hash.h"
#include "disk_stats.h"
#include "exceptions.h"
#include "floor.h"
#include "modes.h"
#include "report.h"
#include "server/dispatch.h"
#include "server/server.h"
#include "stats.h"
#include "store/order_store.h"
#include "workload.h"

namespace {

// ---- the VFS probe ---------------------------------------------------------

enum class FileKind { kDatabase, kLog, kOther };

struct IoEvent {
  enum Type { kWrite, kSync, kWriteLock, kWriteUnlock, kCheckpointLock, kCheckpointUnlock };
  Type type;
  FileKind file;
  std::int64_t start_ns;
  std::int64_t end_ns;
  std::int64_t bytes;
};

// The events of the measured interval, from every thread (in practice the
// store thread). Thread-safe.
class IoLog {
 public:
  void add(const IoEvent& event) {
    if (!recording.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }
  std::vector<IoEvent> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<IoEvent> out;
    out.swap(events_);
    return out;
  }
  std::atomic<bool> recording{false};

 private:
  std::mutex mutex_;
  std::vector<IoEvent> events_;
};

IoLog io_log;
sqlite3_vfs* real_vfs = nullptr;
// Set while the VFS probe syncs, so that the fdatasync below does not
// note the same sync again.
thread_local bool syncing_in_vfs = false;

}  // namespace

// Every fdatasync of the process, SQLite's and the store's: the syncs that
// do not go through the VFS are noted as syncs of the log (the only file
// the store syncs itself).
extern "C" int fdatasync(int fd) {
  const std::int64_t start = now_ns();
  const int rc = static_cast<int>(::syscall(SYS_fdatasync, fd));
  if (!syncing_in_vfs) io_log.add({IoEvent::kSync, FileKind::kLog, start, now_ns(), 0});
  return rc;
}

namespace {

// The probe's file: its own header, then the real VFS's file.
struct ProbeFile {
  sqlite3_file base;
  FileKind kind;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(ProbeFile) % 8 == 0, "the real file stays aligned");

ProbeFile* probe(sqlite3_file* file) { return reinterpret_cast<ProbeFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return probe(file)->real(); }

int probe_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int probe_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buf, n, offset);
}
int probe_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset) {
  const std::int64_t start = now_ns();
  const int rc = real(f)->pMethods->xWrite(real(f), buf, n, offset);
  io_log.add({IoEvent::kWrite, probe(f)->kind, start, now_ns(), n});
  return rc;
}
int probe_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int probe_sync(sqlite3_file* f, int flags) {
  const std::int64_t start = now_ns();
  syncing_in_vfs = true;
  const int rc = real(f)->pMethods->xSync(real(f), flags);
  syncing_in_vfs = false;
  io_log.add({IoEvent::kSync, probe(f)->kind, start, now_ns(), 0});
  return rc;
}
int probe_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int probe_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int probe_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int probe_check_reserved(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int probe_file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int probe_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int probe_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int probe_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
// The log's write lock is slot 0 and its checkpoint lock slot 1 of the
// shared-memory locks: held exclusively, they bound a write transaction and
// a checkpoint.
int probe_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const int rc = real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  if (rc == SQLITE_OK && n == 1 && (offset == 0 || offset == 1) &&
      (flags & SQLITE_SHM_EXCLUSIVE) != 0) {
    const bool lock = (flags & SQLITE_SHM_LOCK) != 0;
    const IoEvent::Type type = offset == 0
                                   ? (lock ? IoEvent::kWriteLock : IoEvent::kWriteUnlock)
                                   : (lock ? IoEvent::kCheckpointLock : IoEvent::kCheckpointUnlock);
    const std::int64_t at = now_ns();
    io_log.add({type, probe(f)->kind, at, at, 0});
  }
  return rc;
}
void probe_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int probe_shm_unmap(sqlite3_file* f, int remove) {
  return real(f)->pMethods->xShmUnmap(real(f), remove);
}
int probe_fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, n, out);
}
int probe_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

const sqlite3_io_methods kProbeMethods = {
    3,
    probe_close,
    probe_read,
    probe_write,
    probe_truncate,
    probe_sync,
    probe_file_size,
    probe_lock,
    probe_unlock,
    probe_check_reserved,
    probe_file_control,
    probe_sector_size,
    probe_device,
    probe_shm_map,
    probe_shm_lock,
    probe_shm_barrier,
    probe_shm_unmap,
    probe_fetch,
    probe_unfetch,
};

int probe_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  ProbeFile* p = probe(file);
  p->base.pMethods = nullptr;
  p->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? FileKind::kDatabase
            : (flags & SQLITE_OPEN_WAL) != 0   ? FileKind::kLog
                                               : FileKind::kOther;
  const int rc = real_vfs->xOpen(real_vfs, name, p->real(), flags, out_flags);
  if (p->real()->pMethods == nullptr) return rc;
  if (p->real()->pMethods->iVersion < 3) {
    p->real()->pMethods->xClose(p->real());
    return SQLITE_CANTOPEN;
  }
  p->base.pMethods = &kProbeMethods;
  return rc;
}

sqlite3_vfs probe_vfs;

// Makes the probe the default VFS, so that the store's connection uses it.
void install_probe() {
  real_vfs = sqlite3_vfs_find(nullptr);
  if (real_vfs == nullptr) throw Exception("no SQLite VFS");
  probe_vfs = *real_vfs;
  probe_vfs.zName = "orderboard-probe";
  probe_vfs.szOsFile = static_cast<int>(sizeof(ProbeFile)) + real_vfs->szOsFile;
  probe_vfs.xOpen = probe_open;
  probe_vfs.pNext = nullptr;
  if (sqlite3_vfs_register(&probe_vfs, 1) != SQLITE_OK) throw Exception("cannot add the probe VFS");
}

// ---- the Durability probe --------------------------------------------------

struct RequestTimes {
  std::int64_t call_ns = 0;
  std::int64_t sealed_ns = 0;
  std::int64_t returned_ns = 0;
};

// The request of the calling thread that is being timed; set by its
// updater thread around each call (seal and wait_durable run on it).
thread_local RequestTimes* current_request = nullptr;

class TimedDurability : public Durability {
 public:
  explicit TimedDurability(Durability& store) : store_(store) {}
  void record(const Change& change) override { store_.record(change); }
  void seal(std::uint64_t sequence) override {
    if (current_request != nullptr) current_request->sealed_ns = now_ns();
    store_.seal(sequence);
  }
  void wait_durable(std::uint64_t sequence) override {
    store_.wait_durable(sequence);
    if (current_request != nullptr) current_request->returned_ns = now_ns();
  }

 private:
  Durability& store_;
};

// ---- one measured run ------------------------------------------------------

// One write transaction: from taking the log's write lock (BEGIN
// IMMEDIATE) to releasing it, with a checkpoint that follows it.
struct Transaction {
  std::int64_t begin_ns = 0;
  std::int64_t first_write_ns = 0;  // the first log write of COMMIT
  std::int64_t written_ns = 0;      // the end of its last log write
  std::int64_t unlock_ns = 0;
  std::int64_t log_bytes = 0;
  int log_writes = 0;
  bool checkpoint = false;
  std::int64_t checkpoint_ns = 0;
  int requests = 0;
  std::size_t sync = 0;  // the log sync that put it on disk (index), set by the analysis
};

// One sync of the log, inside COMMIT or apart from it.
struct LogSync {
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
  int transactions = 0;
  int requests = 0;
};

struct Timeline {
  std::vector<Transaction> transactions;
  std::vector<LogSync> syncs;
  long database_syncs = 0;
};

Timeline timeline_of(std::vector<IoEvent> events) {
  std::sort(events.begin(), events.end(),
            [](const IoEvent& a, const IoEvent& b) { return a.start_ns < b.start_ns; });
  Timeline t;
  std::int64_t checkpoint_start = 0;
  for (const IoEvent& e : events) {
    if (e.type == IoEvent::kSync) {
      if (e.file == FileKind::kLog) {
        t.syncs.push_back({e.start_ns, e.end_ns, 0, 0});
      } else {
        ++t.database_syncs;
      }
      continue;
    }
    if (e.type == IoEvent::kWriteLock) {
      t.transactions.push_back({});
      t.transactions.back().begin_ns = e.start_ns;
      continue;
    }
    if (t.transactions.empty()) continue;
    Transaction& x = t.transactions.back();
    switch (e.type) {
      case IoEvent::kWrite:
        if (e.file == FileKind::kLog && x.unlock_ns == 0) {
          if (x.log_writes++ == 0) x.first_write_ns = e.start_ns;
          x.written_ns = e.end_ns;
          x.log_bytes += e.bytes;
        }
        break;
      case IoEvent::kWriteUnlock:
        x.unlock_ns = e.start_ns;
        break;
      case IoEvent::kCheckpointLock:
        checkpoint_start = e.start_ns;
        break;
      case IoEvent::kCheckpointUnlock:
        x.checkpoint = true;
        x.checkpoint_ns += e.start_ns - checkpoint_start;
        break;
      default:
        break;
    }
  }
  // What the interval cut off tells nothing.
  while (!t.transactions.empty() && t.transactions.back().unlock_ns == 0) t.transactions.pop_back();
  // A transaction is on disk with the end of the first log sync that began
  // after its last log write.
  std::size_t sync = 0;
  std::vector<Transaction> kept;
  for (Transaction& x : t.transactions) {
    if (x.log_writes == 0) continue;
    while (sync < t.syncs.size() && t.syncs[sync].start_ns < x.written_ns) ++sync;
    if (sync == t.syncs.size()) break;
    x.sync = sync;
    ++t.syncs[sync].transactions;
    kept.push_back(x);
  }
  t.transactions.swap(kept);
  return t;
}

struct Measured {
  double seconds = 0;
  DiskCounters disk_before, disk_after;
  long requests = 0;
  long refused = 0;
  std::vector<RequestTimes> times;
  Timeline timeline;
};

const CredentialTable& no_accounts() {
  // Nobody logs in: one account only because a table needs one.
  static const CredentialTable table = CredentialTable::parse(
      "nobody:" + PasswordHash::hash("unused", "$6$", 1000) + "\n", "store_profile");
  return table;
}

Measured measure(const std::string& path, int updaters, double seconds, std::uint32_t seed) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  Measured out;
  std::atomic<bool> failed{false};
  {
    OrderStore store(path);
    Server server(no_accounts());
    server.restore(store.load());
    store.start([&](const std::string& reason) {
      std::fprintf(stderr, "store_profile: commit failed: %s\n", reason.c_str());
      failed = true;
    });
    TimedDurability timed(store);
    server.set_durability(&timed);

    // A warm-up first: the log and the tables grown past their first pages.
    const std::int64_t start = now_ns() + 300'000'000;
    const std::int64_t stop = start + static_cast<std::int64_t>(seconds * 1e9);
    std::vector<std::vector<RequestTimes>> per_thread(static_cast<std::size_t>(updaters));
    std::vector<long> refused(static_cast<std::size_t>(updaters), 0);
    std::vector<std::thread> threads;
    for (int u = 0; u < updaters; ++u) {
      threads.emplace_back([&, u] {
        Workload workload(seed + static_cast<std::uint32_t>(u), run_marker(seed));
        std::vector<DisplayKey> caused;
        auto& mine = per_thread[static_cast<std::size_t>(u)];
        mine.reserve(65536);
        for (;;) {
          const std::int64_t now = now_ns();
          if (now >= stop && workload.between_orders()) break;
          const bool timed_request = now >= start && now < stop;
          RequestTimes times;
          times.call_ns = now_ns();
          current_request = &times;
          Message reply;
          try {
            reply = updater_reply(server, workload.next_request());
          } catch (const std::exception&) {
            current_request = nullptr;
            break;  // the store stopped: the run is over
          }
          current_request = nullptr;
          caused.clear();
          if (!workload.take_answer(answer_of_reply(reply), caused)) {
            ++refused[static_cast<std::size_t>(u)];
          }
          if (timed_request) mine.push_back(times);
        }
      });
    }
    while (now_ns() < start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out.disk_before = read_disk_counters(path.substr(0, path.rfind('/') + 1));
    io_log.recording = true;
    while (now_ns() < stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io_log.recording = false;
    out.disk_after = read_disk_counters(path.substr(0, path.rfind('/') + 1));
    for (auto& t : threads) t.join();
    for (auto& mine : per_thread) out.times.insert(out.times.end(), mine.begin(), mine.end());
    for (long r : refused) out.refused += r;
    out.requests = static_cast<long>(out.times.size());
    out.seconds = seconds;
    store.stop();
  }
  out.timeline = timeline_of(io_log.take());
  if (failed) throw Exception("a commit failed");
  return out;
}

// ---- the figures -----------------------------------------------------------

class Percentiles {
 public:
  void add(std::int64_t ns) { samples_.add(ns); }
  Summary summary() { return samples_.summarize(); }

 private:
  Samples samples_;
};

void add_phase(Run& run, const std::string& name, Percentiles& p, double disk_p50) {
  const Summary s = p.summary();
  run.add_ratio(name + " p50", s.p50_us, "us", disk_p50);
  run.add_ratio(name + " p99", s.p99_us, "us", disk_p50);
}

Run profile_run(Measured& m, int updaters, double disk_p50) {
  Run run{"store profile", "U=" + std::to_string(updaters), {}, {}};
  if (m.refused > 0) run.errors.push_back(std::to_string(m.refused) + " request(s) refused");
  run.add("requests per second", static_cast<double>(m.requests) / m.seconds, "1/s");
  std::vector<Transaction>& xs = m.timeline.transactions;
  std::vector<LogSync>& syncs = m.timeline.syncs;
  // Each timed request to the first transaction that began after its seal
  // and was on disk before its wait returned.
  std::sort(m.times.begin(), m.times.end(),
            [](const RequestTimes& a, const RequestTimes& b) { return a.sealed_ns < b.sealed_ns; });
  Percentiles total, registry, to_begin, to_written, to_disk, wake;
  std::size_t first = 0;
  for (const RequestTimes& t : m.times) {
    total.add(t.returned_ns - t.call_ns);
    registry.add(t.sealed_ns - t.call_ns);
    while (first < xs.size() && xs[first].begin_ns < t.sealed_ns) ++first;
    std::size_t i = first;
    while (i < xs.size() && i <= first + 1 && syncs[xs[i].sync].end_ns > t.returned_ns) ++i;
    if (i >= xs.size() || i > first + 1) continue;  // not in a measured transaction
    Transaction& x = xs[i];
    ++x.requests;
    ++syncs[x.sync].requests;
    to_begin.add(x.begin_ns - t.sealed_ns);
    to_written.add(x.written_ns - x.begin_ns);
    to_disk.add(syncs[x.sync].end_ns - x.written_ns);
    wake.add(t.returned_ns - syncs[x.sync].end_ns);
  }
  add_phase(run, "request total", total, disk_p50);
  add_phase(run, "  registry operation", registry, disk_p50);
  add_phase(run, "  seal to BEGIN", to_begin, disk_p50);
  add_phase(run, "  BEGIN to log written", to_written, disk_p50);
  add_phase(run, "  log written to on disk", to_disk, disk_p50);
  add_phase(run, "  on disk to return", wake, disk_p50);

  Percentiles statements, log_write, checkpoint;
  Samples per_transaction;
  long checkpoints = 0, bytes = 0, writes = 0;
  for (const Transaction& x : xs) {
    statements.add(x.first_write_ns - x.begin_ns);
    log_write.add(x.written_ns - x.first_write_ns);
    if (x.checkpoint) {
      ++checkpoints;
      checkpoint.add(x.checkpoint_ns);
    }
    bytes += x.log_bytes;
    writes += x.log_writes;
    per_transaction.add(x.requests);
  }
  const double n = static_cast<double>(xs.size());
  run.add("transactions per second", n / m.seconds, "1/s");
  // Samples keeps nanoseconds: a count reads back divided by 1000.
  const Summary r = per_transaction.summarize();
  run.add("requests per transaction p50", r.p50_us * 1000, "");
  run.add("requests per transaction max", r.max_us * 1000, "");
  add_phase(run, "transaction: SQL statements", statements, disk_p50);
  add_phase(run, "transaction: log write", log_write, disk_p50);
  run.add("log bytes per transaction", n > 0 ? static_cast<double>(bytes) / n : 0, "B");
  run.add("log writes per transaction", n > 0 ? static_cast<double>(writes) / n : 0, "");

  Percentiles sync_length, sync_gap;
  Samples sync_requests, sync_transactions;
  long used = 0;
  for (std::size_t i = 0; i < syncs.size(); ++i) {
    if (syncs[i].transactions == 0) continue;  // a checkpoint's, or cut off
    ++used;
    sync_length.add(syncs[i].end_ns - syncs[i].start_ns);
    sync_requests.add(syncs[i].requests);
    sync_transactions.add(syncs[i].transactions);
    if (i + 1 < syncs.size()) sync_gap.add(syncs[i + 1].start_ns - syncs[i].end_ns);
  }
  run.add("log syncs per second", static_cast<double>(used) / m.seconds, "1/s");
  const Summary sr = sync_requests.summarize();
  const Summary st = sync_transactions.summarize();
  run.add("requests per log sync p50", sr.p50_us * 1000, "");
  run.add("requests per log sync max", sr.max_us * 1000, "");
  run.add("transactions per log sync p50", st.p50_us * 1000, "");
  add_phase(run, "log sync (fdatasync)", sync_length, disk_p50);
  if (m.disk_before.known && m.disk_after.known && used > 0) {
    // The whole device's, every process's: at most what the store caused.
    run.add("disk writes per log sync",
            static_cast<double>(m.disk_after.writes - m.disk_before.writes) / static_cast<double>(used),
            "");
    run.add("disk flushes per log sync",
            static_cast<double>(m.disk_after.flushes - m.disk_before.flushes) /
                static_cast<double>(used),
            "");
  }
  add_phase(run, "log sync over to next", sync_gap, disk_p50);
  run.add("other syncs per 1000 transactions",
          n > 0 ? 1000.0 * (static_cast<double>(syncs.size() - static_cast<std::size_t>(used) +
                                                  static_cast<std::size_t>(m.timeline.database_syncs))) /
                      n
                : 0,
          "");
  run.add("checkpoints per 1000 transactions", n > 0 ? 1000.0 * static_cast<double>(checkpoints) / n : 0,
          "");
  if (checkpoints > 0) add_phase(run, "checkpoint", checkpoint, disk_p50);
  return run;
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
  std::vector<int> counts = {1, 64};
  double seconds = 2;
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
    } else if (arg == "--json") {
      json = true;
    } else {
      dir.clear();
      break;
    }
  }
  if (dir.empty() || counts.empty()) {
    std::fprintf(stderr, "usage: store_profile --dir D [--updaters 1,64] [--seconds S] [--json]\n");
    return 2;
  }
  Report report;
  report.cores = static_cast<int>(std::thread::hardware_concurrency());
  try {
    install_probe();
    std::fprintf(stderr, "store_profile: disk floor in %s\n", dir.c_str());
    report.runs.push_back(disk_floor_run(dir, 1000));
    const Metric* floor = report.runs.back().find("write + fdatasync p50");
    const double disk_p50 = floor != nullptr ? floor->value : 0;
    for (int u : counts) {
      std::fprintf(stderr, "store_profile: U=%d\n", u);
      Measured m = measure(dir + "/profile.db", u, seconds, 7 + static_cast<std::uint32_t>(u));
      report.runs.push_back(profile_run(m, u, disk_p50));
    }
    for (const char* suffix : {"", "-wal", "-shm"})
      std::remove((dir + "/profile.db" + suffix).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_profile: %s\n", e.what());
    return 1;
  }
  if (json)
    report.print_json(stdout);
  else
    report.print_table(stdout);
  return report.error_count() == 0 ? 0 : 1;
}
