/*
 * Logs in a set number of displays, leaves them listening for the asked time and reports how many
 * stayed connected, how far apart heartbeats came and what the server process used meanwhile. The
 * pool's reader threads hand frames to the sink, which stores spacings per display without a lock,
 * so they are merged after the pool has stopped. Failures along the way become error strings in
 * the returned run, and the measurement goes on with the displays that did log in.
 */
#include <chrono>
#include <thread>
#include <vector>

#include "display_pool.h"
#include "modes.h"
#include "proc_status.h"

namespace {

constexpr std::int64_t kHeardTimeoutNs = 5'000'000'000;
const std::string kHeartbeat = "DISP_HEARTBEAT";

// Per display: when its previous frame came, and the spacing of every
// heartbeat after it. Each display is touched only by its reader thread.
class IdleSink : public DisplaySink {
 public:
  // A last time of 0 means that no frame has come yet, so a display's first heartbeat yields no
  // spacing.
  explicit IdleSink(std::size_t displays) : last_(displays, 0), gaps_(displays) {}

  void on_frame(std::size_t index, const std::string& line, std::int64_t received_ns) override {
    // Other frames (snapshots of orders left open) restart the server's
    // one-second wait just as heartbeats do.
    if (line == kHeartbeat && last_[index] != 0) gaps_[index].push_back(received_ns - last_[index]);
    last_[index] = received_ns;
  }

  // Read only after the readers have stopped.
  Samples gaps() const {
    Samples all;
    for (const auto& g : gaps_)
      for (auto v : g) all.add(v);
    return all;
  }

 private:
  std::vector<std::int64_t> last_;
  std::vector<std::vector<std::int64_t>> gaps_;
};

// Polls every 10 ms until count displays have received something, and gives up after 5 s.
bool wait_until_heard(const DisplayPool& pool, std::size_t count) {
  std::int64_t deadline = now_ns() + kHeardTimeoutNs;
  while (pool.heard_from() < count) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

Run idle_run(const Context& ctx, const IdleParams& params) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%gs", params.seconds);
  Run run{"idle", "D=" + std::to_string(params.displays) + " T=" + seconds, {}, {}};
  auto displays = static_cast<std::size_t>(params.displays);
  // Read before the first login, so that the growth up to the second reading can be put down to
  // the displays.
  ProcStatus before = ctx.server_pid ? read_proc_status(ctx.server_pid) : ProcStatus{};

  IdleSink sink(displays);
  DisplayPool pool(static_cast<std::size_t>(ctx.reader_threads), sink);
  std::string failure;
  std::int64_t login_start = now_ns();
  std::size_t opened =
      pool.open(ctx.endpoint, displays, static_cast<std::size_t>(ctx.login_threads), failure);
  double login_s = static_cast<double>(now_ns() - login_start) / 1e9;
  if (opened < displays)
    run.errors.push_back(std::to_string(displays - opened) +
                         " display login(s) failed: " + failure);
  pool.start();
  if (!wait_until_heard(pool, opened))
    run.errors.push_back(std::to_string(opened - pool.heard_from()) +
                         " display(s) received nothing after login");
  std::this_thread::sleep_for(std::chrono::duration<double>(params.seconds));
  // Memory and the held count are taken before the pool stops, while the connections are still
  // open.
  ProcStatus during = ctx.server_pid ? read_proc_status(ctx.server_pid) : ProcStatus{};
  std::size_t held = opened - pool.broken();
  pool.stop();
  if (pool.broken())
    run.errors.push_back(std::to_string(pool.broken()) +
                         " display connection(s) broke: " + pool.first_broken());

  run.add("displays held", static_cast<double>(held), "");
  run.add("logins per second", login_s > 0 ? static_cast<double>(opened) / login_s : 0, "1/s");
  Samples gaps = sink.gaps();
  Summary s = gaps.summarize();
  run.add("heartbeat spacings", static_cast<double>(s.count), "");
  run.add("heartbeat spacing p50", s.p50_us / 1000, "ms");
  run.add("heartbeat spacing p99", s.p99_us / 1000, "ms");
  run.add("heartbeat spacing max", s.max_us / 1000, "ms");
  if (s.count == 0) run.errors.push_back("no heartbeat spacing measured");
  if (ctx.server_pid) {
    if (!before.valid || !during.valid) {
      run.errors.push_back("could not read /proc/" + std::to_string(ctx.server_pid) + "/status");
    } else {
      run.add("server RSS", static_cast<double>(during.rss_kib), "KiB");
      run.add("server threads", static_cast<double>(during.threads), "");
      // With 20000 KiB before, 340000 KiB during and 10000 displays held, this gives 32 KiB each;
      // with none held it reports 0.
      run.add("server RSS per display",
              held ? static_cast<double>(during.rss_kib - before.rss_kib) / held : 0, "KiB");
    }
  }
  return run;
}
