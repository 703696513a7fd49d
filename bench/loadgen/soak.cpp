// The soak: a server with its store (and the NATS bridge when there is a
// NATS) under TCP updaters, HTTP writers, TCP displays and event streams at
// a steady rate, killed with SIGKILL and started again in the middle; at
// the end every board is held against the server's table and the bucket,
// every acknowledged change against the store, and the server's memory,
// threads and descriptors against a bound on their trend.

#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/bucket_watch.h"
#include "exceptions.h"
#include "http_writer.h"
#include "modes.h"
#include "proc_status.h"
#include "server_process.h"
#include "soak_feeds.h"
#include "soak_writer.h"
#include "store/sqlite.h"
#include "trend.h"
#include "wire/enum_text.h"

namespace {

constexpr double kStartSeconds = 60;       // for the server to serve, first start or restart
constexpr double kSettleSeconds = 20;      // for every feed to reach the table once nothing changes
constexpr double kStopSeconds = 20;        // for SIGTERM
constexpr double kCheckpointLead = 3;      // seconds before the kill: the boards compared once
constexpr double kSampleSeconds = 1;
// Ten seconds, in nanoseconds, for every newly opened feed to have been heard from.
constexpr std::int64_t kHeardTimeoutNs = 10'000'000'000;
// Applies to each wait for an entry, not to the whole snapshot, so a large bucket may take longer
// in total.
constexpr int kBucketEntryTimeoutMs = 5000;
constexpr double kKiB = 1024;
// Given to the server as its NATS prefix and used by read_bucket to form the bucket name
// "soak_orders"; the two must agree.
const char kNatsPrefix[] = "soak";

double seconds_since(std::int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e9; }

// The condition is tested before the deadline, so one that already holds costs no sleep, and done
// runs at least once even with a timeout of zero.
bool wait_until(std::int64_t timeout_ns, const std::function<bool()>& done) {
  const std::int64_t deadline = now_ns() + timeout_ns;
  while (!done()) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void progress(const std::string& text) { std::fprintf(stderr, "loadgen: soak: %s\n", text.c_str()); }

// One reading of the server's /proc figures.
struct ProcSample {
  double seconds = 0;  // since the soak began
  // Taken from the count of finished kills plus one, and used to keep samples of the two server
  // processes out of each other's trend.
  int life = 1;        // 1 before the kill, 2 after
  long rss_kib = 0;
  long threads = 0;
  long descriptors = 0;
  // Negative means no reading; report_cpu skips such samples, while the trends still use their
  // other figures.
  double cpu_seconds = -1;  // used so far
};

// The figures and their bounds. A flat server's memory wobbles by a few
// hundred KiB as arenas and SQLite's cache settle, and a thread or a
// descriptor comes and goes with a connection; a leak of one allocation
// per request, one descriptor or one thread a minute is above them.
struct Figure {
  const char* name;
  const char* unit;
  // A pointer to member lets series, print and report_trends treat all figures with one loop, so a
  // new long field of ProcSample needs only one more row in kFigures.
  long ProcSample::*field;
  // Applied in series before the fit, so slopes and bounds are in the printed unit: 51200 KiB
  // times 1/1024 is 50 MiB.
  double scale;  // to the unit
  TrendBound bound;
};
const Figure kFigures[] = {
    {"RSS", "MiB", &ProcSample::rss_kib, 1 / kKiB, {1.0, 2.0, 5, 15}},
    {"threads", "", &ProcSample::threads, 1, {0.5, 1.5, 5, 15}},
    {"descriptors", "", &ProcSample::descriptors, 1, {0.5, 2.5, 5, 15}},
};

// The figure's samples of one life from `from` (after its warm-up) to
// `until` (the load's end).
std::vector<TrendSample> series(const std::vector<ProcSample>& samples, int life, double from,
                                double until, const Figure& figure) {
  std::vector<TrendSample> out;
  for (const ProcSample& s : samples) {
    // Both ends are inclusive. The times count from the start of the soak, not of the life, so
    // from must be on that clock too, as trend_from gives it.
    if (s.life == life && s.seconds >= from && s.seconds <= until)
      out.push_back({s.seconds, static_cast<double>(s.*figure.field) * figure.scale});
  }
  return out;
}

// Reads the server's figures every second and prints them with their trend
// every report_every seconds, on its own thread.
class Sampler {
 public:
  // The server and the control block are held by reference and read from the sampling thread, so
  // both must outlive this object.
  Sampler(const ServerProcess& server, const SoakControl& control, std::int64_t start_ns,
          double report_every, double warmup)
      : server_(server), control_(control), start_ns_(start_ns), report_every_(report_every), warmup_(warmup) {}
  // Joins the thread before the members it uses are destroyed, which also covers the early returns
  // of Soak::go.
  ~Sampler() { stop(); }

  void start() { thread_ = std::thread([this] { loop(); }); }
  // Prints the latest sample now (the life is about to end).
  void print_latest() const {
    // Works on a copy and runs on the caller's thread. The pid is read now, so the call must come
    // before the kill or the stop clears it.
    const std::vector<ProcSample> all = samples();
    if (!all.empty()) print(all.back(), server_.pid());
  }
  void stop() {
    // May be called more than once, as the destructor does after an explicit stop. The thread
    // looks at the flag once per round, so the join can take about a sample interval.
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The life's warm-up ends at its start plus the warm-up.
  void life_started(int life, double at_seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    life_start_[life] = at_seconds;
  }
  // The writers stopped: later samples are of a server at rest.
  void load_stopped(double at_seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    load_end_ = at_seconds;
  }
  double trend_until() const {
    std::lock_guard<std::mutex> guard(lock_);
    return load_end_;
  }
  double trend_from(int life) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = life_start_.find(life);
    // A life that was never announced counts as started at 0. With a second life started at 305 s
    // and a warm-up of 60 s, its trend begins at 365 s.
    return (it == life_start_.end() ? 0 : it->second) + warmup_;
  }
  std::vector<ProcSample> samples() const {
    std::lock_guard<std::mutex> guard(lock_);
    return samples_;
  }

 private:
  void loop() {
    double next_report = report_every_;
    while (!done_.load()) {
      // Sleeping comes first, so that every path through the round, the continues included, waits
      // before the next try.
      std::this_thread::sleep_for(std::chrono::duration<double>(kSampleSeconds));
      const long pid = server_.pid();
      if (pid == 0) continue;  // between the kill and the restart
      const ProcStatus status = read_proc_status(pid);
      const long descriptors = count_descriptors(pid);
      // The process may end between the pid being read and its /proc files being opened; such a
      // round is dropped and no half-filled sample is kept.
      if (!status.valid || descriptors < 0) continue;
      ProcSample s{seconds_since(start_ns_), control_.kills_done.load() + 1, status.rss_kib,
                   status.threads, descriptors, cpu_seconds(pid)};
      {
        // The lock is confined to this block because print locks the same mutex again through
        // samples and trend_from, and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> guard(lock_);
        samples_.push_back(s);
      }
      if (s.seconds >= next_report) {
        print(s, pid);
        // Adding the interval, and not restarting it from now, keeps reports near multiples of
        // report_every even though each sample arrives a little late.
        next_report += report_every_;
      }
    }
  }

  void print(const ProcSample& s, long pid) const {
    const std::vector<ProcSample> all = samples();
    const double from = trend_from(s.life);
    std::string text;
    char line[256];
    std::snprintf(line, sizeof line, "%4.0f s, server pid %ld (life %d): RSS %.1f MiB, %ld threads, %ld descriptors",
                  s.seconds, pid, s.life, static_cast<double>(s.rss_kib) / kKiB, s.threads, s.descriptors);
    text = line;
    // During the warm-up only the current figures are printed, since there are no samples yet from
    // which a trend could be fitted.
    if (s.seconds > from) {
      text += "; per minute since " + std::to_string(static_cast<long>(from)) + " s:";
      for (const Figure& f : kFigures) {
        const Trend t = fit_trend(series(all, s.life, from, trend_until(), f));
        std::snprintf(line, sizeof line, " %s %+.2f%s%s", f.name, t.slope_per_minute, *f.unit ? " " : "", f.unit);
        text += line;
      }
    }
    progress(text);
  }

  const ServerProcess& server_;
  const SoakControl& control_;
  std::int64_t start_ns_;
  double report_every_;
  double warmup_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  // Guards samples_, life_start_ and load_end_, which the main thread and the sampling thread both
  // use. It is mutable so that the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<ProcSample> samples_;
  std::map<int, double> life_start_;
  // Later than any real sample, so until load_stopped is called no sample is cut off at the end.
  double load_end_ = 1e300;
};

// One life's feeds: the TCP displays and the event streams with their
// boards (the pools after the boards: they stop before the boards go).
struct Feeds {
  // Members are built in the order of their declaration, so the boards exist by the time the pools
  // receive them. Moving the pools above the boards would break both this and the teardown.
  Feeds(std::size_t displays, std::size_t streams, std::size_t readers)
      : display_boards(displays),
        stream_boards(streams),
        display_pool(readers, display_boards),
        stream_pool(readers, stream_boards) {}
  // Callers that need the final counts read the boards first, because the Feeds object is thrown
  // away soon after this.
  void stop() {
    display_pool.stop();
    stream_pool.stop();
  }

  DisplayBoards display_boards;
  StreamBoards stream_boards;
  DisplayPool display_pool;
  EventStreamPool stream_pool;
};

// The latest value of every key of the bucket, from a watch's snapshot.
bool read_bucket(const std::string& url, std::map<std::string, std::string>& bucket, std::string& why) {
  // Starts from an empty map, so keys of an earlier read cannot linger. On a false return the map
  // may hold part of the snapshot and should not be used.
  bucket.clear();
  try {
    Nats::ConnectionSettings settings;
    settings.url = url;
    ClientSide::BucketWatch watch(settings, std::string(kNatsPrefix) + "_orders");
    for (;;) {
      auto entry = watch.next(kBucketEntryTimeoutMs);
      if (!entry) {
        why = "the bucket's snapshot did not end";
        return false;
      }
      using Kind = ClientSide::BucketWatch::Entry::Kind;
      if (entry->kind == Kind::SNAPSHOT_END) return true;
      // Entries are applied in the order they come, so a later PUT replaces an earlier one, and
      // whatever is neither a PUT nor the end mark removes its key.
      if (entry->kind == Kind::PUT)
        bucket[entry->key] = entry->value;
      else
        bucket.erase(entry->key);
    }
  } catch (const std::exception& e) {
    why = std::string("bucket: ") + e.what();
    return false;
  }
}

// The open orders as the table gives them, in the ledger's terms.
StoredOrders open_orders_of(const OrderTable& table) {
  StoredOrders open;
  for (const auto& [id, object] : table) {
    StoredOrder o;
    // An absent field becomes an empty text or 0 and goes through the same conversion as a present
    // one.
    o.status = order_status_from_string(object.value("status", ""));
    for (const auto& item : object["items"])
      o.state.items.emplace_back(item.value("item_id", 0), item_status_from_string(item.value("status", "")));
    open[id] = o;
  }
  return open;
}

// Every order the store keeps, with its fate and items.
StoredOrders read_store(const std::string& path) {
  // Opened read-only, so that the check cannot alter the evidence. Soak::go calls this after the
  // server has stopped, when the orders and items queries see the same unchanging data.
  Sqlite::Connection db(path, SQLITE_OPEN_READONLY);
  StoredOrders stored;
  // The two times are reduced to 0 or 1, as only their presence decides the fate.
  auto orders = db.prepare("SELECT order_id, status, delivered_at IS NOT NULL, voided_at IS NOT NULL FROM orders");
  while (orders.step()) {
    StoredOrder& o = stored[static_cast<int>(orders.column_int(0))];
    o.status = order_status_from_string(orders.column_text(1));
    // Voided is tested first, so an order that has both times counts as voided and not as
    // delivered.
    o.state.fate = orders.column_int(3) ? OrderFate::kVoided
                   : orders.column_int(2) ? OrderFate::kDelivered
                                          : OrderFate::kOpen;
  }
  // Items are appended in row order and later compared as a sequence, so the sort by position is
  // needed for equal orders to compare equal.
  auto items = db.prepare("SELECT order_id, item_id, status FROM items ORDER BY order_id, position");
  while (items.step()) {
    auto it = stored.find(static_cast<int>(items.column_int(0)));
    if (it != stored.end())
      it->second.state.items.emplace_back(static_cast<int>(items.column_int(1)),
                                          item_status_from_string(items.column_text(2)));
  }
  return stored;
}

// An unreadable store gives 0 and no error: the count only feeds a progress line and a figure, and
// check_ledger_against_store reports a store that cannot be read.
std::size_t stored_order_count(const std::string& path) {
  try {
    Sqlite::Connection db(path, SQLITE_OPEN_READONLY);
    return static_cast<std::size_t>(db.query_int("SELECT count(*) FROM orders"));
  } catch (const Sqlite::Error&) {
    return 0;
  }
}

// Conducts the whole soak from the main thread. Writers, feeds and the sampler run on threads of
// their own and meet this class through control_, the boards and the sampler's lock. Results come
// together at the end: the writers' ledgers and the last table are held against the store, and
// every finding goes into the Run or the targets. A fault is recorded and the soak carries on
// where it can, so one run may report several.
class Soak {
 public:
  // Keeps references to all four arguments, which must live as long as the object. Nothing is
  // started here; the server's command line and environment are only put together.
  Soak(const Context& ctx, const SoakParams& params, Run& run, std::vector<Target>& targets)
      : ctx_(ctx), params_(params), run_(run), targets_(targets), database_(params.dir + "/orders.db") {
    control_.endpoint = ctx.endpoint;
    control_.http_port = params.http_port;
    std::vector<std::pair<std::string, std::string>> env{
        {"ORDERBOARD_CREDENTIALS", params.credentials_file},
        {"ORDERBOARD_DATABASE", database_},
        {"ORDERBOARD_HTTP", "127.0.0.1:" + params.http_port},
        {"ORDERBOARD_HTTP_STREAMS", std::to_string(params.streams + 16)},
        {"ORDERBOARD_NATS_PREFIX", kNatsPrefix}};
    // Without a URL the variable is not added, and compare leaves out the bucket as well.
    if (!params.nats_url.empty()) env.emplace_back("ORDERBOARD_NATS_URL", params.nats_url);
    server_ = std::make_unique<ServerProcess>(params.server_binary, std::vector<std::string>{"127.0.0.1:" + ctx.endpoint.port},
                                              env, params.dir + "/server.log");
  }

  void go() {
    // The zero of every time in the soak. It is taken before the server starts, so the first start
    // counts towards the planned seconds.
    start_ns_ = now_ns();
    own_cpu_at_start_ = own_cpu_seconds();
    std::string why;
    const std::int64_t t0 = now_ns();
    if (!server_->start(ports(), kStartSeconds, why)) return error("start: " + why);
    // Kept as the yardstick for the restart after the kill.
    const double first_start = seconds_since(t0);
    run_.add("server start", first_start * 1e3, "ms");
    // Created after the server and before the feeds, so on any return the feeds are destroyed
    // first and the sampling thread is joined after them.
    Sampler sampler(*server_, control_, start_ns_, params_.report_every, params_.warmup);
    sampler.life_started(1, 0);
    sampler.start();
    std::unique_ptr<Feeds> feeds = open_feeds();
    // open_feeds has already recorded the error. No writer thread exists yet, so the destructors
    // of the sampler and the server are all the cleanup needed.
    if (!feeds) return;
    start_writers();
    // Without an explicit time the kill falls halfway: for a soak of 600 s at 300 s, with the
    // checkpoint starting at 297 s.
    const double kill_at = params_.kill_at > 0 ? params_.kill_at : params_.seconds / 2;
    sleep_until(kill_at - kCheckpointLead);
    checkpoint(*feeds);
    sleep_until(kill_at);
    // The old feeds are handed over to be destroyed. The result is null when the server was
    // already gone or something failed to reopen, and the comparison at the end is then skipped.
    feeds = kill_and_restart(std::move(feeds), first_start, sampler);
    sleep_until(params_.seconds);
    // Marked before the writers are stopped, so the quiet time that follows does not flatten the
    // trend or lower the CPU share.
    sampler.load_stopped(seconds_since(start_ns_));
    sampler.print_latest();
    // Must come before finish, because settle needs a table that no longer changes. The join also
    // makes the writers' results readable from this thread.
    stop_writers();
    if (feeds) finish(*feeds);
    feeds.reset();
    sampler.stop();
    // The store is read after this, when the server can no longer write to it.
    stop_server();
    check_ledger_against_store();
    report_writers();
    report_cpu(sampler);
    report_trends(sampler);
  }

 private:
  std::vector<std::string> ports() const { return {ctx_.endpoint.port, params_.http_port}; }

  void error(const std::string& text) {
    progress("FAULT: " + text);
    run_.errors.push_back(text);
  }

  // The target is a time since the start of the soak, not a duration, so time spent in the
  // checkpoint or the restart is absorbed; a target already past returns at once.
  void sleep_until(double seconds) {
    while (seconds_since(start_ns_) < seconds) {
      std::string why;
      // running clears the pid when it finds the server dead, so an unexpected end is reported
      // once here. Later calls then simply sleep out their time.
      if (server_->pid() != 0 && !server_->running(why)) {
        error("the server ended by itself at " + std::to_string(static_cast<long>(seconds_since(start_ns_))) +
              " s: " + why);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::unique_ptr<Feeds> open_feeds() {
    auto feeds = std::make_unique<Feeds>(static_cast<std::size_t>(params_.displays),
                                         static_cast<std::size_t>(params_.streams),
                                         static_cast<std::size_t>(ctx_.reader_threads));
    std::string failure;
    const std::size_t displays = feeds->display_pool.open(
        ctx_.endpoint, static_cast<std::size_t>(params_.displays), static_cast<std::size_t>(ctx_.login_threads), failure);
    const std::size_t streams = feeds->stream_pool.open(ctx_.endpoint.host, params_.http_port,
                                                        static_cast<std::size_t>(params_.streams), failure);
    // All feeds or none: with 10 displays and 10 streams wanted, 19 connections are a failure. The
    // ones that did open are closed when feeds is destroyed on return.
    if (displays + streams < static_cast<std::size_t>(params_.displays + params_.streams)) {
      error("feeds did not open: " + failure);
      return nullptr;
    }
    feeds->display_pool.start();
    feeds->stream_pool.start();
    // Waits for each feed's first data, so that load and comparisons begin with filled boards. A
    // timeout is recorded as an error, but the feeds are still returned and used.
    const bool heard = wait_until(kHeardTimeoutNs, [&] {
      return feeds->display_pool.heard_from() == displays && feeds->stream_pool.heard_from() == streams;
    });
    if (!heard) error("feeds got no snapshot: " + feeds->display_pool.first_broken() + feeds->stream_pool.first_broken());
    return feeds;
  }

  void start_writers() {
    const int count = params_.updaters + params_.writers;
    // Both vectors get their final size before any thread starts, since the threads hold
    // references to their elements and a later resize could move them.
    params_of_.resize(static_cast<std::size_t>(count));
    results_.resize(static_cast<std::size_t>(count));
    const std::string marker = run_marker(ctx_.seed);
    for (int i = 0; i < count; ++i) {
      WriterParams& p = params_of_[static_cast<std::size_t>(i)];
      // TCP updaters take the first places and HTTP writers the rest, each group numbered from 0.
      // With 3 updaters and 2 writers, i = 3 is HTTP writer 0.
      p.transport = i < params_.updaters ? WriterParams::Transport::kTcp : WriterParams::Transport::kHttp;
      p.index = i < params_.updaters ? i : i - params_.updaters;
      // A seed of its own for each writer, so that they do not all make the same choices, while
      // the same base seed gives the same set again.
      p.seed = ctx_.seed + static_cast<std::uint32_t>(i);
      p.marker = marker;
      // The total rate is shared equally: 200 a second over 8 writers is 25 each.
      p.rate = params_.rate / count;
      p.amend_share = params_.amend_share;
    }
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        // Each thread writes only to its own result, so no lock is needed as long as nobody reads
        // results_ before stop_writers has joined them.
        run_writer(control_, params_of_[static_cast<std::size_t>(i)], results_[static_cast<std::size_t>(i)]);
      });
    }
  }

  void stop_writers() {
    // Set before the gate opens, so a writer released from a pause finds the stop already there.
    // Without the resume, a writer held at the gate would keep the join waiting.
    control_.stop.store(true);
    control_.gate.resume();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // The first difference between any feed (and the bucket) and the table,
  // "" when there is none.
  std::string compare(Feeds& feeds, OrderTable& table) {
    std::string why;
    try {
      // One connection is made at the first comparison and kept for later ones, so that the
      // polling in settle does not open a new one each time.
      if (!reader_) reader_ = std::make_unique<HttpWriter>(ctx_.endpoint.host, params_.http_port, ctx_.endpoint.credentials);
      std::string body;
      const int status = reader_->get("/api/orders", body);
      if (status != 200) return "GET /api/orders answered " + std::to_string(status);
      if (!parse_table(body, table, why)) return why;
    } catch (const Exception& e) {
      // A connection that failed, for instance because its server was killed, is dropped here. The
      // text returned counts as a difference, so settle tries again and the next pass connects
      // anew.
      reader_.reset();
      return std::string("GET /api/orders: ") + e.what();
    }
    for (int d = 0; d < params_.displays; ++d) {
      // The table was fetched before any board is looked at, so a feed that lags has a little
      // longer to catch up before it is compared.
      why = display_differs(feeds.display_boards.board(static_cast<std::size_t>(d)), table);
      if (!why.empty()) return "display " + std::to_string(d) + ": " + why;
    }
    for (int s = 0; s < params_.streams; ++s) {
      why = stream_differs(feeds.stream_boards.board(static_cast<std::size_t>(s)), table);
      if (!why.empty()) return "stream " + std::to_string(s) + ": " + why;
    }
    if (!params_.nats_url.empty()) {
      std::map<std::string, std::string> bucket;
      // Each comparison reads a fresh snapshot through a new watch, so it sees the bucket as it is
      // now.
      if (!read_bucket(params_.nats_url, bucket, why)) return why;
      why = bucket_differs(bucket, table);
      if (!why.empty()) return "NATS bucket: " + why;
    }
    return "";
  }

  // Compares until every feed has caught up with the table, at most
  // kSettleSeconds; true when it did. Nothing may change meanwhile.
  bool settle(Feeds& feeds, const std::string& when, OrderTable& table) {
    const std::int64_t start = now_ns();
    std::string why;
    while (!(why = compare(feeds, table)).empty()) {
      // Checked only after a failed comparison, so boards that agree at the last try still pass,
      // however late that try was.
      if (seconds_since(start) > kSettleSeconds) {
        error(when + ": the boards differ from the table after " + std::to_string(static_cast<int>(kSettleSeconds)) +
              " s: " + why);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Cutting the text to four characters gives a short time: 1.234567 becomes "1.23" and
    // 12.345678 becomes "12.3".
    progress(when + ": " + std::to_string(params_.displays) + " displays, " + std::to_string(params_.streams) +
             " streams" + (params_.nats_url.empty() ? "" : " and the NATS bucket") + " equal the table (" +
             std::to_string(table.size()) + " open orders) after " + std::to_string(seconds_since(start)).substr(0, 4) + " s");
    return true;
  }

  // Has to run while the server is still up: after a kill or a stop the closed connections
  // themselves could be counted as broken.
  void check_feed_faults(Feeds& feeds, const std::string& when) {
    if (feeds.display_boards.faults())
      error(when + ": " + std::to_string(feeds.display_boards.faults()) + " display frames did not apply, first: " +
            feeds.display_boards.first_fault());
    if (feeds.stream_boards.faults())
      error(when + ": " + std::to_string(feeds.stream_boards.faults()) + " stream events did not apply, first: " +
            feeds.stream_boards.first_fault());
    if (feeds.display_pool.broken() || feeds.stream_pool.broken())
      error(when + ": " + std::to_string(feeds.display_pool.broken() + feeds.stream_pool.broken()) +
            " feed connections broke: " + feeds.display_pool.first_broken() + feeds.stream_pool.first_broken());
  }

  // Before the kill, with the writers held: the first life's feeds are
  // compared too.
  void checkpoint(Feeds& feeds) {
    control_.gate.pause();
    // A writer that does not reach the gate is recorded as an error, but the comparison is made
    // all the same; it may then differ because changes are still going on.
    if (!control_.gate.wait_paused(threads_.size(), 10)) error("the writers did not pause within 10 s");
    OrderTable table;
    settle(feeds, "before the kill", table);
    // Done whether or not the boards agreed, since otherwise the writers would stay held for the
    // rest of the soak.
    control_.gate.resume();
  }

  std::unique_ptr<Feeds> kill_and_restart(std::unique_ptr<Feeds> feeds, double first_start, Sampler& sampler) {
    const long pid = server_->pid();
    // The server ended earlier and sleep_until has reported it, so there is nothing to kill and no
    // restart is tried.
    if (pid == 0) return nullptr;
    check_feed_faults(*feeds, "before the kill");
    // The counts live in the boards, which go away with these feeds, so they are added up here and
    // again in finish.
    displays_applied_ += feeds->display_boards.applied();
    streams_applied_ += feeds->stream_boards.applied();
    sampler.print_latest();
    // Raised before the signal, while kills_done follows after the reap, so the two differ exactly
    // while a kill is under way. The sampler derives the life from kills_done, which therefore has
    // to rise before the new server starts.
    control_.kills_begun.fetch_add(1);
    const std::int64_t killed = now_ns();
    server_->kill_hard();
    control_.kills_done.fetch_add(1);
    progress("SIGKILL to server pid " + std::to_string(pid) + " at " +
             std::to_string(static_cast<long>(seconds_since(start_ns_))) + " s");
    // The feeds are stopped only after the kill, so the server dies with its connections open and
    // under load.
    feeds->stop();
    feeds.reset();
    std::string why;
    if (!server_->start(ports(), kStartSeconds, why)) {
      error("restart: " + why);
      return nullptr;
    }
    // Measured from just before the SIGKILL, so it includes the reaping and the closing of the old
    // feeds as well as the new start.
    const double restart = seconds_since(killed);
    // The second warm-up counts from the moment the new server accepts connections, not from the
    // kill.
    sampler.life_started(2, seconds_since(start_ns_));
    const std::size_t history = stored_order_count(database_);
    progress("restarted as pid " + std::to_string(server_->pid()) + " in " + std::to_string(restart * 1e3).substr(0, 6) +
             " ms with " + std::to_string(history) + " orders in its store");
    // A restart of 750 ms after a first start of 500 ms is shown with a ratio of 1.50, so here the
    // ratio is to the first start and not to the network floor.
    run_.add_ratio("restart after SIGKILL (x first start)", restart * 1e3, "ms", first_start * 1e3);
    run_.add("orders in the store at the restart", static_cast<double>(history), "");
    return open_feeds();
  }

  void finish(Feeds& feeds) {
    OrderTable table;
    // Kept only when every feed agreed with it. Otherwise final_table_ stays empty, and the
    // comparison with the store then reports any open order as missing from the table.
    if (settle(feeds, "at the end", table)) final_table_ = table;
    check_feed_faults(feeds, "after the restart");
    displays_applied_ += feeds.display_boards.applied();
    streams_applied_ += feeds.stream_boards.applied();
    feeds.stop();
  }

  void stop_server() {
    std::string why;
    const int status = server_->stop(kStopSeconds, why);
    // ServerProcess::stop gives -1 for a server that was not running, died of a signal or had to
    // be killed, so all of these are errors, as is any exit status but 0.
    if (status != 0) error("the server's stop (SIGTERM): " + why);
  }

  void check_ledger_against_store() {
    Ledger all;
    // Each writer kept its own ledger without locks; they can be merged now because the threads
    // have been joined.
    for (const WriterResult& r : results_) all.merge(r.ledger);
    StoredOrders stored;
    try {
      stored = read_store(database_);
    } catch (const Sqlite::Error& e) {
      return error(std::string("the store cannot be read: ") + e.what());
    }
    const LedgerCheck check = check_ledger(all, stored);
    run_.add("acknowledged changes", static_cast<double>(check.changes), "");
    run_.add("orders acknowledged", static_cast<double>(check.orders), "");
    run_.add("orders in doubt (answer lost to the kill)", static_cast<double>(check.in_doubt), "");
    run_.add("orders stored", static_cast<double>(stored.size()), "");
    if (!check.clean()) {
      error(std::to_string(check.lost) + " orders not as acknowledged, " + std::to_string(check.unknown) +
            " unknown, " + std::to_string(check.unfollowed) + " acknowledged steps that did not follow");
      for (const std::string& p : check.problems) error("  " + p);
    }
    // The table at the end against the store's open orders.
    StoredOrders open_in_store;
    // The table lists only open orders, so delivered and voided ones are left out before the two
    // are compared.
    for (const auto& [id, o] : stored)
      if (o.state.fate == OrderFate::kOpen) open_in_store[id] = o;
    const StoredOrders open_in_table = open_orders_of(final_table_);
    for (const auto& [id, o] : open_in_store) {
      auto it = open_in_table.find(id);
      // Stops at the first difference, since one cause may affect many orders and would flood the
      // report.
      if (it == open_in_table.end() || it->second.state != o.state || it->second.status != o.status)
        return error("order " + std::to_string(id) + ": stored " + o.state.text() + ", table " +
                     (it == open_in_table.end() ? "without it" : it->second.state.text()));
    }
    // Every open order of the store has been found in the table by now, so a different size means
    // extra orders there: 40 stored and 41 in the table is one the store does not hold as open.
    if (open_in_table.size() != open_in_store.size())
      error(std::to_string(open_in_table.size()) + " open orders in the table, " +
            std::to_string(open_in_store.size()) + " in the store");
  }

  void report_writers() {
    Samples tcp, http;
    long requests = 0, acknowledged = 0, refused = 0, lost = 0, corrections = 0, recalls = 0, voids = 0;
    for (std::size_t i = 0; i < results_.size(); ++i) {
      WriterResult& r = results_[i];
      (params_of_[i].transport == WriterParams::Transport::kTcp ? tcp : http).append(r.round_trips);
      requests += r.requests;
      acknowledged += r.acknowledged;
      refused += r.refused;
      lost += r.lost_to_kill;
      corrections += r.corrections;
      recalls += r.recalls;
      voids += r.voids;
      for (const std::string& f : r.faults) error(f);
      // A writer may keep fewer texts than it counted faults: with 25 counted and 10 kept, the
      // line says that 15 more occurred.
      if (r.fault_count > static_cast<long>(r.faults.size()))
        error("  and " + std::to_string(r.fault_count - static_cast<long>(r.faults.size())) + " more of that writer");
    }
    run_.add("requests", static_cast<double>(requests), "");
    // Divided by the planned length of the soak, so the time without a server during the restart
    // lowers the figure.
    run_.add("requests per second", static_cast<double>(requests) / params_.seconds, "1/s");
    run_.add("refused", static_cast<double>(refused), "");
    run_.add("answers lost to the kill", static_cast<double>(lost), "");
    run_.add("corrections", static_cast<double>(corrections), "");
    run_.add("recalls", static_cast<double>(recalls), "");
    run_.add("voids", static_cast<double>(voids), "");
    const Summary t = tcp.summarize();
    const Summary h = http.summarize();
    // TCP and HTTP round trips are both set against the same floor, so their ratios can be
    // compared with each other.
    run_.add_ratio("TCP updater round trip p50", t.p50_us, "us", ctx_.floor.rtt.p50_us);
    run_.add_ratio("TCP updater round trip p99", t.p99_us, "us", ctx_.floor.rtt.p99_us);
    run_.add_ratio("HTTP writer round trip p50", h.p50_us, "us", ctx_.floor.rtt.p50_us);
    run_.add_ratio("HTTP writer round trip p99", h.p99_us, "us", ctx_.floor.rtt.p99_us);
    run_.add("display messages applied", static_cast<double>(displays_applied_), "");
    run_.add("stream events applied", static_cast<double>(streams_applied_), "");
  }

  // How busy the server was under load in each life, and loadgen itself,
  // as shares of one core: the room a small machine has to spare.
  void report_cpu(const Sampler& sampler) {
    const std::vector<ProcSample> samples = sampler.samples();
    for (int life = 1; life <= 2; ++life) {
      const ProcSample* first = nullptr;
      const ProcSample* last = nullptr;
      for (const ProcSample& s : samples) {
        // Skips samples without a CPU reading and those taken after the load ended. The warm-up is
        // not left out here, unlike in the trends.
        if (s.life != life || s.cpu_seconds < 0 || s.seconds > sampler.trend_until()) continue;
        if (!first) first = &s;
        last = &s;
      }
      // Two different samples are needed, which also keeps the divisor from being zero. From 12 to
      // 42 CPU seconds between 10 s and 110 s gives 30 %; a server busy on several cores can
      // exceed 100 %.
      if (first && last != first)
        run_.add("server CPU, life " + std::to_string(life) + " (share of one core)",
                 100 * (last->cpu_seconds - first->cpu_seconds) / (last->seconds - first->seconds), "%");
    }
    // Covers the time from the start of go up to this line, so the final checks are included as
    // well.
    run_.add("loadgen CPU (share of one core)", 100 * (own_cpu_seconds() - own_cpu_at_start_) / seconds_since(start_ns_), "%");
  }

  // User and system time of all threads of this process. RUSAGE_SELF leaves out child processes,
  // so the server's time is not mixed in; a failed call gives 0.
  static double own_cpu_seconds() {
    rusage own{};
    if (::getrusage(RUSAGE_SELF, &own) != 0) return 0;
    return static_cast<double>(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
           static_cast<double>(own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6;
  }

  void report_trends(const Sampler& sampler) {
    const std::vector<ProcSample> samples = sampler.samples();
    // Each life is judged by itself, because a restart resets memory, threads and descriptors, and
    // a line fitted across both would hide or invent a rise. A life without samples still gets its
    // targets.
    for (int life = 1; life <= 2; ++life) {
      const double from = sampler.trend_from(life);
      for (const Figure& f : kFigures) {
        const std::vector<TrendSample> points = series(samples, life, from, sampler.trend_until(), f);
        const Trend trend = fit_trend(points);
        const TrendVerdict verdict = judge_trend(trend, f.bound);
        const std::string unit = *f.unit ? std::string(f.unit) + "/min" : "/min";
        Target t;
        t.figure = "life " + std::to_string(life) + " " + f.name + " trend";
        char text[160];
        std::snprintf(text, sizeof text, "<= %.1f %s or a rise <= %.1f%s%s", f.bound.slope_per_minute,
                      unit.c_str(), f.bound.allowance, *f.unit ? " " : "", f.unit);
        t.bound = text;
        t.measured = trend.slope_per_minute;
        t.unit = unit;
        // Too few data to judge is neither a pass nor a failure: the table shows n/a, and no error
        // is recorded.
        t.applicable = verdict != TrendVerdict::kTooShort;
        t.met = verdict == TrendVerdict::kFlat;
        if (!points.empty()) {
          // The text buffer can be used again because t.bound already holds its own copy. The
          // check for samples above is needed for front and back.
          std::snprintf(text, sizeof text, "%s: %.1f to %.1f over %.0f s (%zu samples), mean %.1f%s%s",
                        trend_verdict_text(verdict), points.front().value, points.back().value,
                        trend.span_seconds, trend.samples, trend.mean, *f.unit ? " " : "", f.unit);
          t.note = text;
        } else {
          t.note = trend_verdict_text(verdict);
        }
        // A growing figure is also an error, so it raises the report's error count besides showing
        // as a missed target.
        if (verdict == TrendVerdict::kGrowing) error(t.figure + ": " + t.note);
        targets_.push_back(t);
      }
    }
  }

  const Context& ctx_;
  const SoakParams& params_;
  Run& run_;
  std::vector<Target>& targets_;
  std::string database_;
  // Shared with the writer threads and the sampler, which hold references to it, so it must stay
  // in place until they are joined.
  SoakControl control_;
  // If go returns early, destroying this kills and reaps a server that is still running.
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<HttpWriter> reader_;
  std::int64_t start_ns_ = 0;
  double own_cpu_at_start_ = 0;
  std::vector<WriterParams> params_of_;
  std::vector<WriterResult> results_;
  std::vector<std::thread> threads_;
  std::uint64_t displays_applied_ = 0;
  std::uint64_t streams_applied_ = 0;
  OrderTable final_table_;
};

}  // namespace

// Whole numbers only, with fractions cut off: 90.5 seconds reads "T=90s". A typical result is
// "T=600s U=4 W=2 D=8 S=8 R=200 NATS".
std::string soak_params_text(const SoakParams& p) {
  return "T=" + std::to_string(static_cast<long>(p.seconds)) + "s U=" + std::to_string(p.updaters) +
         " W=" + std::to_string(p.writers) + " D=" + std::to_string(p.displays) + " S=" +
         std::to_string(p.streams) + " R=" + std::to_string(static_cast<long>(p.rate)) +
         (p.nats_url.empty() ? " no NATS" : " NATS");
}

void soak_run(const Context& ctx, const SoakParams& params, Report& report) {
  Run run{"soak", soak_params_text(params), {}, {}};
  std::vector<Target> targets;
  // The temporary is destroyed at the end of this statement, so its server is gone before the
  // results move into the report, and errors recorded during an early return are still kept in
  // run.
  Soak(ctx, params, run, targets).go();
  report.runs.push_back(std::move(run));
  report.targets.insert(report.targets.end(), targets.begin(), targets.end());
}
