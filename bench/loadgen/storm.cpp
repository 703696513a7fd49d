// The reconnect storm: many displays logging in at once onto a full board
// (as after a restart or a network blip), while an updater goes on at a
// steady pace. What it costs the updater: its round trip p50 during the
// storm against its quiet value in the same run.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display_pool.h"
#include "exceptions.h"
#include "modes.h"
#include "updater_driver.h"
#include "wire/codec.h"

namespace {

constexpr double kQuietSeconds = 1.5;
constexpr std::int64_t kStormTimeoutNs = 60'000'000'000;

// Counts each display's DISP_ORDER frames: a display has its whole board
// once it has one per open order.
class BoardSink : public DisplaySink {
 public:
  explicit BoardSink(std::size_t displays) : orders_(displays) {}
  void on_frame(std::size_t index, const std::string& line, std::int64_t) override {
    if (line.compare(0, 11, "DISP_ORDER|") != 0) return;
    if (++orders_[index] == board_size) complete.fetch_add(1);
  }
  long board_size = 0;
  std::atomic<std::size_t> complete{0};

 private:
  std::vector<long> orders_;  // each touched only by its reader thread
};

// A pool's displays are numbered from 0; the board sink counts them all.
class OffsetSink : public DisplaySink {
 public:
  OffsetSink(DisplaySink& all, std::size_t offset) : all_(all), offset_(offset) {}
  void on_frame(std::size_t index, const std::string& line, std::int64_t at) override {
    all_.on_frame(offset_ + index, line, at);
  }

 private:
  DisplaySink& all_;
  const std::size_t offset_;
};

// The round trips of the requests sent in [from, to).
Summary window(const DriveResult& result, std::int64_t from, std::int64_t to) {
  Samples samples;
  for (const auto& [sent, rtt] : result.timed) {
    if (sent >= from && sent < to) samples.add(rtt);
  }
  return samples.summarize();
}

// One request on a setup connection; throws when the reply is not OK.
std::string exchange(int fd, const std::string& line) {
  Message request;
  Wire::decode(line, request);
  send_message(fd, request);
  const Message reply = receive_message(fd);
  if (reply.get_type() != MessageType::OK) throw Exception(line + " answered " + reply.get_text());
  return reply.get_text();
}

}  // namespace

Run storm_run(const Context& ctx, const StormParams& params) {
  Run run{"storm", "D=" + std::to_string(params.displays) + " O=" + std::to_string(params.orders) +
                       " R=" + std::to_string(static_cast<int>(params.rate)),
          {}, {}};
  const std::string marker = run_marker(ctx.seed);
  // The board: orders that stay open through the storm.
  std::vector<int> board;
  UniqueFd setup;
  try {
    setup = connect_and_login(ctx.endpoint, ClientMode::UPDATER);
    for (int i = 0; i < params.orders; ++i) {
      const std::string text =
          exchange(setup.get(), "ORDER_NEW|1,NEW,1:1:NEW:storm " + marker + ":1;1:2:NEW:tea:2");
      board.push_back(std::atoi(text.c_str() + text.rfind(' ') + 1));
    }
  } catch (const Exception& e) {
    run.errors.push_back(std::string("could not set up the board: ") + e.what());
    return run;
  }

  // The updater at its steady pace, from before the storm to after it.
  std::atomic<bool> stop{false};
  DriveResult driven;
  std::thread updater([&] {
    try {
      UniqueFd fd = connect_and_login(ctx.endpoint, ClientMode::UPDATER);
      Workload workload(ctx.seed + 1, marker);
      DriveLimits limits;
      limits.rate_per_s = params.rate;
      limits.stop = &stop;
      limits.record_times = true;
      drive_updater(fd.get(), workload, limits, false, driven);
    } catch (const Exception& e) {
      driven.failure = e.what();
    }
  });
  const std::int64_t quiet_from = now_ns() + 300'000'000;  // past the updater's login
  std::this_thread::sleep_for(std::chrono::duration<double>(kQuietSeconds));

  // The displays log in from several pools at once, each reading as soon
  // as its own logins are done, as reconnecting screens read at once.
  const std::size_t pools = static_cast<std::size_t>(std::max(1, params.login_threads / 4));
  BoardSink sink(static_cast<std::size_t>(params.displays));
  sink.board_size = static_cast<long>(board.size());
  std::vector<std::unique_ptr<OffsetSink>> sinks;
  std::vector<std::unique_ptr<DisplayPool>> pool;
  std::vector<std::size_t> counts;
  for (std::size_t i = 0; i < pools; ++i) {
    const std::size_t first = static_cast<std::size_t>(params.displays) * i / pools;
    const std::size_t last = static_cast<std::size_t>(params.displays) * (i + 1) / pools;
    sinks.push_back(std::make_unique<OffsetSink>(sink, first));
    pool.push_back(std::make_unique<DisplayPool>(1, *sinks.back()));
    counts.push_back(last - first);
  }
  std::vector<std::string> failures(pools);
  std::atomic<std::size_t> opened_count{0};
  std::atomic<std::int64_t> logged_in{0};
  const std::int64_t storm_from = now_ns();
  std::vector<std::thread> openers;
  for (std::size_t i = 0; i < pools; ++i) {
    openers.emplace_back([&, i] {
      opened_count += pool[i]->open(ctx.endpoint, counts[i], 4, failures[i]);
      pool[i]->start();
      std::int64_t now = now_ns(), seen = logged_in.load();
      while (now > seen && !logged_in.compare_exchange_weak(seen, now)) {
      }
    });
  }
  for (auto& opener : openers) opener.join();
  const std::size_t opened = opened_count.load();
  std::string failure;
  for (const auto& f : failures) {
    if (failure.empty()) failure = f;
  }
  while (sink.complete.load() < opened && now_ns() - storm_from < kStormTimeoutNs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::int64_t storm_to = now_ns();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  updater.join();
  for (auto& p : pool) p->stop();

  if (opened < static_cast<std::size_t>(params.displays)) {
    run.errors.push_back(std::to_string(params.displays - opened) + " display login(s) failed: " +
                         failure);
  }
  if (sink.complete.load() < opened) {
    run.errors.push_back(std::to_string(opened - sink.complete.load()) +
                         " display(s) did not get the whole board");
  }
  if (!driven.failure.empty()) run.errors.push_back("updater failed: " + driven.failure);
  if (driven.refused > 0) run.errors.push_back("updater refused: " + driven.first_refusal);

  const Summary quiet = window(driven, quiet_from, storm_from);
  const Summary storm = window(driven, storm_from, storm_to);
  run.add_ratio("updater round trip p50 quiet", quiet.p50_us, "us", ctx.floor.rtt.p50_us);
  run.add_ratio("updater round trip p50 during the storm", storm.p50_us, "us", ctx.floor.rtt.p50_us);
  run.add_ratio("updater round trip p99 during the storm", storm.p99_us, "us", ctx.floor.rtt.p99_us);
  run.add("storm p50 / quiet p50", quiet.p50_us > 0 ? storm.p50_us / quiet.p50_us : 0, "x");
  run.add("requests during the storm", static_cast<double>(storm.count), "");
  run.add("logins took", static_cast<double>(logged_in.load() - storm_from) / 1e6, "ms");
  run.add("every board delivered after", static_cast<double>(storm_to - storm_from) / 1e6, "ms");
  if (storm.count == 0) run.errors.push_back("no updater request during the storm");

  // The board goes: every order delivered, so later runs start empty.
  try {
    for (int id : board) {
      const std::string n = std::to_string(id);
      for (const char* step : {"|1|IN_PROGRESS", "|1|DONE", "|2|IN_PROGRESS", "|2|DONE"}) {
        exchange(setup.get(), "ITEM_UPDATE|" + n + step);
      }
      exchange(setup.get(), "ORDER_UPDATE|" + n + "|DELIVERED");
    }
  } catch (const Exception& e) {
    run.errors.push_back(std::string("could not clear the board: ") + e.what());
  }
  return run;
}
