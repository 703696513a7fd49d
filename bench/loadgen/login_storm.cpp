#include <algorithm>
#include <thread>

#include "display_pool.h"
#include "modes.h"

namespace {

// The storm's displays only have to log in; what they are sent afterwards
// is not looked at.
class IgnoringSink : public DisplaySink {
 public:
  void on_frame(std::size_t, const std::string&, std::int64_t) override {}
};

}  // namespace

Run login_storm_run(const Context& ctx, const LoginStormParams& params) {
  Run run{"login storm",
          "D=" + std::to_string(params.displays) + " L=" + std::to_string(params.login_threads), {}, {}};
  const auto displays = static_cast<std::size_t>(params.displays);
  IgnoringSink sink;
  DisplayPool pool(1, sink);
  std::string failure;
  const std::int64_t start = now_ns();
  const std::size_t opened =
      pool.open(ctx.endpoint, displays, static_cast<std::size_t>(params.login_threads), failure);
  const double seconds = static_cast<double>(now_ns() - start) / 1e9;
  if (opened < displays) {
    run.errors.push_back(std::to_string(displays - opened) + " display login(s) failed: " + failure);
  }
  run.add("displays logged in", static_cast<double>(opened), "");
  run.add("all logged in after", seconds, "s");
  run.add("logins per second", seconds > 0 ? static_cast<double>(opened) / seconds : 0, "1/s");
  run.add("one password check", params.check_seconds * 1000, "ms");
  // What the hash workers allow: one address has at most as many checks
  // in progress as it has free failures, and the server one per core.
  const int workers = std::max(1, std::min(params.free_failures, ctx.cores));
  const double ideal = static_cast<double>(params.displays) * params.check_seconds / workers;
  run.add_ratio("all logged in after (x checks on " + std::to_string(workers) + " workers)", seconds, "s",
                ideal);
  return run;
}
