/*
 * Measures how changes made by updaters fan out to many displays, over TCP displays or HTTP event
 * streams. Both entry points open their feeds, wait until all have been heard from, and go on to
 * drive_and_check(). That runs one thread per updater, waits for the deliveries, stops the readers
 * and compares what was sent with what FanoutSink recorded. Reader threads write the sink while
 * the main thread may read only its atomic counters; the other records may be read only after
 * pool.stop(). Problems are collected in run.errors, and a feed or login failure ends the run
 * early.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "display_pool.h"
#include "event_stream_pool.h"
#include "exceptions.h"
#include "fanout_check.h"
#include "modes.h"
#include "proc_status.h"
#include "wire/codec.h"

namespace {

constexpr double kDisplayMessagesPerRequest = 1.25;  // 10 per order of 8 requests on average
// One limit for all feeds together, not for each of them.
constexpr std::int64_t kHeardTimeoutNs = 3'000'000'000;
// The error text in drive_and_check() names this as 10 s, so the two have to change together.
constexpr std::int64_t kDrainTimeoutNs = 10'000'000'000;
// Added to every run that reaches the drain step, even when all deliveries came at once.
constexpr std::int64_t kLateCopiesNs = 200'000'000;

// What each display received, kept per display by the reader thread that
// owns it; the counters let the main thread see progress.
class FanoutSink : public DisplaySink, public EventSink {
 public:
  // The outer vectors get their final size here. Reader threads then touch only the elements of
  // their own displays, so they need no lock, and the atomics, which cannot be moved, never have
  // to be.
  FanoutSink(std::size_t displays, std::string marker)
      : marker_(std::move(marker)),
        got_(displays),
        counts_(displays),
        heartbeats_(displays),
        odd_(displays) {}

  // The path for TCP displays; event streams reach on_message() through EventSink::on_event(). A
  // line that does not decode is counted and the stream goes on, so one bad message does not hide
  // the later ones.
  void on_frame(std::size_t index, const std::string& line, std::int64_t received_ns) override {
    Message message;
    try {
      Wire::decode(line, message);
    } catch (const Exception&) {
      ++odd_[index];
      return;
    }
    on_message(index, message, received_ns);
  }

  void on_message(std::size_t index, const Message& message, std::int64_t received_ns) override {
    DisplayKey key = display_key_of(message, marker_);
    // A key of 0 means the message is not recorded as a change; its type then decides whether it
    // is a heartbeat, an older order or something odd.
    if (key != 0) {
      got_[index].push_back({key, received_ns});
      // Relaxed order is enough because the counter only shows progress: got_ itself is not read
      // until the reader threads have stopped.
      counts_[index].fetch_add(1, std::memory_order_relaxed);
    } else if (message.get_type() == MessageType::DISP_HEARTBEAT) {
      ++heartbeats_[index];
    } else if (message.get_type() != MessageType::DISP_ORDER) {
      ++odd_[index];  // a DISP_ORDER without our marker is an older order's snapshot
    }
  }

  // May run while readers add to the counters. They only grow, so a stale value can make the
  // waiting loop poll again but cannot end it early.
  std::size_t received() const {
    std::size_t n = 0;
    for (const auto& c : counts_) n += c.load(std::memory_order_relaxed);
    return n;
  }
  // Read only after the readers have stopped.
  const std::vector<std::vector<Received>>& got() const { return got_; }
  // Sums plain counters, so like got() it may be called only after the readers have stopped.
  std::size_t odd() const {
    std::size_t n = 0;
    for (auto v : odd_) n += v;
    return n;
  }

 private:
  std::string marker_;
  // Kept in arrival order, which check_fanout() needs to find reordered changes and displays that
  // disagree.
  std::vector<std::vector<Received>> got_;
  std::vector<std::atomic<std::size_t>> counts_;
  std::vector<std::size_t> heartbeats_;
  std::vector<std::size_t> odd_;
};

std::string params_text(const FanoutParams& p) {
  // The rate is cut to a whole number for the label only: 2.5 prints as R=2. Zero or less prints
  // as R=max.
  std::string rate = p.rate > 0 ? "R=" + std::to_string(static_cast<long>(p.rate)) : "R=max";
  return "D=" + std::to_string(p.displays) + " U=" + std::to_string(p.updaters) + " " + rate;
}

// Tests done() before the clock, so a condition that already holds returns without sleeping, and
// one that came true during the last sleep still counts. done() runs on the calling thread.
bool wait_until(std::int64_t timeout_ns, const std::function<bool()>& done) {
  std::int64_t deadline = now_ns() + timeout_ns;
  while (!done()) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void report_check(Run& run, FanoutCheck& c, std::size_t displays, const FloorResult& floor) {
  // From the first send to the last receipt at any display: 50000 deliveries over 2 s give 25000
  // per second. With changes but no delivery the last receipt is 0 and the span negative, which
  // the test below turns into a rate of 0.
  double span = static_cast<double>(c.last_received_ns - c.first_sent_ns) / 1e9;
  run.add("changes", static_cast<double>(c.changes), "");
  run.add("deliveries", static_cast<double>(c.deliveries), "");
  run.add("deliveries per second", span > 0 ? static_cast<double>(c.deliveries) / span : 0, "1/s");
  run.add_latency("delivery", c.per_delivery.summarize(), floor.rtt, false);
  // Holds only changes that reached every display, so a change with a lost copy adds no sample
  // here, though its other copies count in the delivery latency.
  Summary last_summary = c.last_display.summarize();
  run.add_ratio("last display p50", last_summary.p50_us, "us", floor.rtt.p50_us);
  run.add_ratio("last display p99", last_summary.p99_us, "us", floor.rtt.p99_us);
  // Counted per display: one change missed by three displays is three lost deliveries.
  if (c.missing) run.errors.push_back(std::to_string(c.missing) + " deliveries lost");
  if (c.duplicates) run.errors.push_back(std::to_string(c.duplicates) + " duplicate deliveries");
  if (c.reordered) run.errors.push_back(std::to_string(c.reordered) + " deliveries out of order");
  if (c.unexpected)
    run.errors.push_back(std::to_string(c.unexpected) + " display messages that no request caused");
  if (c.disagreeing)
    run.errors.push_back(std::to_string(c.disagreeing) + " of " + std::to_string(displays) +
                         " displays saw the changes in another order than the first display");
}

}  // namespace

namespace {

// The part of a fan-out run after the feeds are open: the updaters' changes,
// then what every feed received, checked and timed. Pool is DisplayPool or
// EventStreamPool.
template <class Pool>
Run drive_and_check(Run run, const Context& ctx, const FanoutParams& params,
                    const std::string& marker, FanoutSink& sink, Pool& pool);

}  // namespace

Run fanout_run(const Context& ctx, const FanoutParams& params) {
  Run run{"fanout", params_text(params), {}, {}};
  auto displays = static_cast<std::size_t>(params.displays);
  // The same marker goes to the sink and to the updaters' workloads; it is how the sink tells this
  // run's orders from older ones.
  std::string marker = run_marker(ctx.seed);
  // Declared before the pool so that it is destroyed after it, as reader threads call into the
  // sink until the pool is gone.
  FanoutSink sink(displays, marker);
  DisplayPool pool(static_cast<std::size_t>(ctx.reader_threads), sink);
  std::string failure;
  std::size_t opened =
      pool.open(ctx.endpoint, displays, static_cast<std::size_t>(ctx.login_threads), failure);
  // A partial set is not measured, because the check expects each change at all the displays asked
  // for.
  if (opened < displays) {
    run.errors.push_back(std::to_string(displays - opened) +
                         " display login(s) failed: " + failure);
    return run;
  }
  pool.start();
  // Any frame after the login shows that the server has registered the
  // display, so that it will see every change from now on.
  if (!wait_until(kHeardTimeoutNs, [&] { return pool.heard_from() == displays; })) {
    run.errors.push_back(std::to_string(displays - pool.heard_from()) +
                         " display(s) received nothing after login");
    return run;
  }
  return drive_and_check(std::move(run), ctx, params, marker, sink, pool);
}

Run sse_fanout_run(const Context& ctx, const FanoutParams& params) {
  Run run{"sse fanout", params_text(params), {}, {}};
  if (ctx.http_port.empty()) {
    run.errors.push_back("no --http-port");
    return run;
  }
  auto streams = static_cast<std::size_t>(params.displays);
  std::string marker = run_marker(ctx.seed);
  FanoutSink sink(streams, marker);
  EventStreamPool pool(static_cast<std::size_t>(ctx.reader_threads), sink);
  // Taken before any stream is open and again below once all have their snapshot, so the
  // difference covers the streams but not the updaters, which log in later.
  const ProcStatus before = ctx.server_pid ? read_proc_status(ctx.server_pid) : ProcStatus{};
  std::string failure;
  if (pool.open(ctx.endpoint.host, ctx.http_port, streams, failure) < streams) {
    run.errors.push_back(failure);
    return run;
  }
  pool.start();
  // The snapshot comes once the server has added the stream's listener.
  if (!wait_until(kHeardTimeoutNs, [&] { return pool.heard_from() == streams; })) {
    run.errors.push_back(std::to_string(streams - pool.heard_from()) +
                         " stream(s) got no snapshot: " + pool.first_broken());
    return run;
  }
  const ProcStatus during = ctx.server_pid ? read_proc_status(ctx.server_pid) : ProcStatus{};
  if (before.valid && during.valid) {
    // For example, growth from 20000 to 28000 KiB with 100 streams gives 80 KiB per stream.
    run.add("server RSS per stream",
            static_cast<double>(during.rss_kib - before.rss_kib) / static_cast<double>(streams),
            "KiB");
    run.add("server threads per stream",
            static_cast<double>(during.threads - before.threads) / static_cast<double>(streams), "");
  }
  return drive_and_check(std::move(run), ctx, params, marker, sink, pool);
}

namespace {

template <class Pool>
Run drive_and_check(Run run, const Context& ctx, const FanoutParams& params,
                    const std::string& marker, FanoutSink& sink, Pool& pool) {
  const auto displays = static_cast<std::size_t>(params.displays);
  std::vector<UniqueFd> fds;
  // All updaters log in before the first one starts, and the deadline below is set afterwards, so
  // login time does not use up the run.
  try {
    for (int i = 0; i < params.updaters; ++i)
      fds.push_back(connect_and_login(ctx.endpoint, ClientMode::UPDATER));
  } catch (const Exception& e) {
    run.errors.push_back(std::string("updater login failed: ") + e.what());
    return run;
  }
  DriveLimits limits;
  limits.deadline_ns = now_ns() + static_cast<std::int64_t>(params.seconds * 1e9);
  // The requested rate is for all updaters together: 1000 per second over 4 updaters is 250 each.
  // A rate of 0 stays 0.
  limits.rate_per_s = params.rate / params.updaters;
  // Turns the cap on deliveries into requests per updater. With 100000 deliveries, 100 displays
  // and 4 updaters it is 100000 / (1.25 * 100 * 4) = 200. The floor of 1 keeps a large display
  // count from leaving nothing to send.
  limits.max_requests =
      std::max<long>(1, static_cast<long>(static_cast<double>(params.max_deliveries) /
                                          (kDisplayMessagesPerRequest *
                                           static_cast<double>(displays) * params.updaters)));
  // Sized before the threads start, since each holds a reference to its own element and writes it
  // without a lock.
  std::vector<DriveResult> results(fds.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < fds.size(); ++i)
    threads.emplace_back([&, i] {
      // Each updater gets its own seed, so seed 7 gives 7, 8, 9 and so on, while the marker is
      // shared.
      Workload workload(ctx.seed + static_cast<std::uint32_t>(i), marker);
      drive_updater(fds[i].get(), workload, limits, true, results[i]);
    });
  for (auto& t : threads) t.join();

  std::vector<std::vector<SentChange>> sent;
  std::size_t expected = 0;
  long requests = 0;
  for (auto& r : results) {
    if (!r.failure.empty()) run.errors.push_back("updater connection failed: " + r.failure);
    if (r.refused)
      run.errors.push_back(std::to_string(r.refused) +
                           " request(s) refused, first: " + r.first_refusal);
    // Must be read before the changes are moved out below. The round trips in r.all are not moved
    // and are used at the end.
    expected += r.changes.size();
    requests += r.requests;
    sent.push_back(std::move(r.changes));
  }
  // 500 changes on 100 displays need 50000 receipts. Repeated copies count here too, so this only
  // tells when to stop waiting; check_fanout() decides what was lost or doubled.
  bool drained =
      wait_until(kDrainTimeoutNs, [&] { return sink.received() >= expected * displays; });
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(kLateCopiesNs));  // give duplicates a chance to show
  // Has to come before sink.odd() and sink.got(), which read data the reader threads write without
  // a lock. A run that timed out goes on as well, so that the report can say what is missing.
  pool.stop();
  if (!drained)
    run.errors.push_back("displays had not received every change 10 s after the last request");
  if (pool.broken())
    run.errors.push_back(std::to_string(pool.broken()) +
                         " display connection(s) broke: " + pool.first_broken());
  if (sink.odd())
    run.errors.push_back(std::to_string(sink.odd()) +
                         " undecodable or unexpected display message(s)");

  FanoutCheck check = check_fanout(sent, sink.got());
  run.add("requests", static_cast<double>(requests), "");
  report_check(run, check, displays, ctx.floor);
  // The updaters' own round trips show how long a change holds the server.
  Samples round_trips;
  for (const auto& r : results) round_trips.append(r.all);
  Summary rt = round_trips.summarize();
  run.add_ratio("updater round trip p50", rt.p50_us, "us", ctx.floor.rtt.p50_us);
  run.add_ratio("updater round trip p99", rt.p99_us, "us", ctx.floor.rtt.p99_us);
  return run;
}

}  // namespace
