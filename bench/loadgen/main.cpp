// loadgen: drives a running orderboard server and reports how fast it
// serves updaters and feeds displays, as ratios to the loopback floor of
// this machine measured in the same run.

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "auth/password_hash.h"
#include "exceptions.h"
#include "io/unique_fd.h"
#include "modes.h"
#include "stats.h"

namespace {

// main prints this on standard error, with exit status 2, when the mode is missing, the options do
// not parse or an argument is rejected with std::invalid_argument.
const char kUsage[] =
    "usage: loadgen MODE [options]\n"
    "modes:\n"
    "  floor        loopback ping-pong between two threads of loadgen (no server needed)\n"
    "  wake-floor   one thread wakes --displays D threads that each write a frame (no server)\n"
    "  rtt          one updater, --requests N sequential requests (paced at --rate R, 0: max)\n"
    "  throughput   --updaters U at once for --duration S seconds\n"
    "  fanout       --displays D and --updaters U, paced at --rate R requests/s (0: max)\n"
    "  sse          the same with D event streams of the HTTP side (--http-port P)\n"
    "  http-writer  the updater's requests as JSON POSTs with Basic credentials on kept-alive\n"
    "               HTTP connections (--http-port P): round trips and 1 and 16 clients, beside\n"
    "               the TCP updater's in the same run\n"
    "  idle         --displays D listening for --duration S seconds; --server-pid for /proc "
    "figures\n"
    "  storm        --displays D (1000) logging in at once onto a board of --orders O (1000)\n"
    "               while an updater sends --rate R (200) requests/s: its round trip during\n"
    "               the storm against its quiet value\n"
    "  disk-floor   4 KiB write + fdatasync in a loop, in a file in --dir D (no server)\n"
    "  sweep        the standard sweep, one table with the targets; with --durable-port P\n"
    "               and --disk-dir D also the durable sweep; with --http-port P (the first\n"
    "               server's ORDERBOARD_HTTP) the event streams and the HTTP writers\n"
    "  durable      the durable sweep alone: D's disk floor, then 1/4/16/64 TCP updaters of\n"
    "               the server with a database in D (--durable-port P), its HTTP writers\n"
    "               (--durable-http-port P) and Redis clients (--redis-port P, a Redis with\n"
    "               appendfsync always on D's disk), in turn, three rounds, medians\n"
    "  login-storm  --displays D (1000) from one address log in at once onto a server just\n"
    "               started, --login-threads L (64) at a time; --account-hash H is the\n"
    "               account's hash in the server's file, timed here for the ideal\n"
    "  http-sweep   the web side's figures against their aims (--http-port P, beside the\n"
    "               TCP side; --reference-http-port R: GET /api/orders of another build\n"
    "               too; --idle N connections and streams held, 10000)\n"
    "  fill-board   --orders N small open orders on the server (for a reference build)\n"
    "  attack-http  a legitimate GET's latency and the server's memory during each attack\n"
    "               on the web side, from other loopback addresses (--http-port P)\n"
    "  soak         starts --server BINARY itself (credentials --credentials F, its database and\n"
    "               log in --dir D, the NATS bridge with --nats URL) and runs --duration S\n"
    "               seconds of --updaters U TCP updaters and --writers W HTTP writers at --rate R\n"
    "               requests/s together, --displays D TCP displays and --streams N event\n"
    "               streams, with a SIGKILL and restart at --kill-at K (the middle); checks\n"
    "               every board, the bucket and the store, prints the server's RSS, threads\n"
    "               and descriptors every --report-every P seconds (30) and judges their trend\n"
    "               after --warmup W seconds of each life (10); --amend-share A of the HTTP\n"
    "               orders get a correction, a recall or a void (0.2)\n"
    "  printing     the updater's round trips on --port P (no printers) and on --printing-port\n"
    "               Q (the same build printing every order on a fake ticket printer), in\n"
    "               turns, five rounds; their medians' ratio against the 1.1 aim\n"
    "  hash         read a password on standard input, print its sha512-crypt hash\n"
    "  free-port    print a TCP port free on 127.0.0.1\n"
    "options: --host H (127.0.0.1) --port P --user U --password P | --password-file F\n"
    "         (or ORDERBOARD_PASSWORD) --json --seed N --server-pid PID --reader-threads N\n"
    "         --login-threads N --rounds N (floor) --max-deliveries N --hash-rounds N\n"
    "         --allow-remote (hosts other than loopback) --durable-port P --disk-dir D\n"
    "         --http-port P --account-hash H --durable-http-port P --redis-port P\n"
    "         --reference-http-port R --idle N --duration S --printing-port Q\n"
    "         soak: --server B --credentials F --dir D --nats URL --duration S --kill-at K\n"
    "         --updaters U --writers W --displays D --streams N --rate R --amend-share A\n"
    "         --report-every P --warmup W\n";

using Options = std::map<std::string, std::string>;

// The options that may stand bare. For a name that is not listed here, parse_options takes the
// next argument as its value, so a new switch without a value has to be added to this list.
const char* const kFlags[] = {"json", "allow-remote"};

bool is_flag(const std::string& name) {
  for (const char* f : kFlags)
    if (name == f) return true;
  return false;
}

// "--name value", "--name=value" and bare "--flag".
bool parse_options(int argc, char** argv, Options& opts) {
  // argv[1] is the mode, which main reads itself, so the options start at index 2. Names are
  // stored without being checked against a list, and a repeated option keeps its last value.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, 2, "--") != 0) return false;
    arg = arg.substr(2);
    auto eq = arg.find('=');
    // The split is at the first equals sign, so a value may contain more of them: "--password=a=b"
    // stores "a=b" under "password".
    if (eq != std::string::npos) {
      opts[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (is_flag(arg)) {
      opts[arg] = "1";
    } else {
      // An option that needs a value but ends the command line makes the whole parse fail, and
      // main then shows the usage.
      if (i + 1 >= argc) return false;
      opts[arg] = argv[++i];
    }
  }
  return true;
}

// An absent option gives the fallback, while one given with an empty value, as in "--port=", gives
// the empty string. Callers that need a value therefore test for empty text rather than for
// presence.
std::string get(const Options& o, const std::string& name, const std::string& fallback = "") {
  auto it = o.find(name);
  return it == o.end() ? fallback : it->second;
}

// Empty text counts as absent here. Both exceptions that std::stod throws, for text that is no
// number and for one out of range, become one std::invalid_argument naming the option, which main
// answers with the usage.
double get_number(const Options& o, const std::string& name, double fallback) {
  auto text = get(o, name);
  if (text.empty()) return fallback;
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    throw std::invalid_argument("--" + name + " needs a number");
  }
}

// The sources are tried in a fixed order: the option, then the first line of the file, then the
// environment. A password file that was named but cannot be read is an error and does not fall
// through to the environment.
std::string read_password(const Options& o) {
  if (o.count("password")) return get(o, "password");
  if (o.count("password-file")) {
    std::ifstream in(get(o, "password-file"));
    std::string line;
    if (!in || !std::getline(in, line))
      throw std::invalid_argument("cannot read the password file");
    return line;
  }
  if (const char* env = std::getenv("ORDERBOARD_PASSWORD")) return env;
  throw std::invalid_argument(
      "no password: give --password, --password-file or ORDERBOARD_PASSWORD");
}

// Looks at the text alone and resolves nothing: the two fixed names, or whatever begins with
// "127.".
bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// Builds the address and login that the modes share, and throws std::invalid_argument for the
// first part that is missing. The loopback check comes first, so that load goes to another host
// only when --allow-remote was given.
Endpoint endpoint_from(const Options& o) {
  Endpoint e;
  e.host = get(o, "host", "127.0.0.1");
  if (!is_loopback(e.host) && !o.count("allow-remote"))
    throw std::invalid_argument("host " + e.host +
                                " is not a loopback address (use --allow-remote)");
  e.port = get(o, "port");
  if (e.port.empty()) throw std::invalid_argument("--port is required");
  std::string user = get(o, "user");
  if (user.empty()) throw std::invalid_argument("--user is required");
  // The form is "user/password"; the login-storm mode later cuts the password out again after the
  // first slash.
  e.credentials = user + "/" + read_password(o);
  return e;
}

// The cores this process may run on: under taskset, fewer than the
// machine has.
int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // CPU_COUNT counts the bits of the affinity mask, so a process pinned to cores 0 to 3 of a
  // 16-core machine gets 4. The count of hardware threads is used when the mask cannot be read.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Ten thousand displays need ten thousand descriptors.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // Ten thousand streams and ten thousand connections held at once need
  // more than some machines' hard limit; root may raise it.
  constexpr rlim_t kWanted = 65536;
  // Raising the hard limit takes privilege. When it is refused, the function goes on to lift just
  // the soft limit up to the present hard one: with 1024 soft and 4096 hard, an unprivileged
  // process ends at 4096, while root ends at 65536. Failure is not reported here.
  if (lim.rlim_max < kWanted) {
    const rlimit wanted{kWanted, kWanted};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    // Reached when the hard limit is already high enough or could not be raised. A process may
    // lift its own soft limit as far as the hard one without privilege.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Reads one line, so the password does not appear among the command's arguments, and prints the
// hash alone on standard output, where a script can capture it. Messages go to standard error,
// with exit status 1.
int hash_password(const Options& o) {
  std::string password;
  // getline fails when the input ends before a single character; an empty line succeeds and passes
  // on an empty password.
  if (!std::getline(std::cin, password)) {
    std::fprintf(stderr, "loadgen hash: no password on standard input\n");
    return 1;
  }
  auto rounds = static_cast<unsigned long>(get_number(o, "hash-rounds", 1000));
  std::string hash;
  try {
    hash = PasswordHash::hash(password, "$6$", rounds);
  } catch (const PasswordHash::HashError& e) {
    std::fprintf(stderr, "loadgen hash: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", hash.c_str());
  return 0;
}

// One check of password against hash, the best of three (a scheduling
// hiccup must not make the ideal look slow).
double check_seconds(const std::string& password, const std::string& hash) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const std::int64_t start = now_ns();
    // This also checks the input: a hash made from another password would put the time of an
    // unrelated check into the ideal, so the mode stops with a usage error before the storm
    // starts.
    if (!PasswordHash::verify(password, hash)) {
      throw std::invalid_argument("--account-hash is not the hash of the password");
    }
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    // The first run sets the value, since the initial 0 would win every later comparison. Times of
    // 5.2, 4.9 and 5.0 ms give 4.9 ms.
    best = run == 0 ? seconds : std::min(best, seconds);
  }
  return best;
}

// The aim: a thousand screens behind one address are all back within 10 s
// of a restart, with the hash that `accounts add` makes.
void add_login_storm_target(Report& r) {
  // With several login storms in the report, the last one is judged. The pointer refers into
  // r.runs, which this function does not change; it appends to r.targets alone.
  const Run* storm = nullptr;
  for (const Run& run : r.runs) {
    if (run.mode == "login storm") storm = &run;
  }
  Target t;
  t.figure = "login storm: all displays of one address logged in";
  t.bound = "<= 10";
  t.unit = "s";
  const Metric* seconds = storm ? storm->find("all logged in after") : nullptr;
  const Metric* count = storm ? storm->find("displays logged in") : nullptr;
  // Unlike add_target, a missing figure here makes the target not applicable instead of unmet.
  t.applicable = seconds != nullptr && count != nullptr;
  if (!t.applicable) {
    t.note = "not measured";
    r.targets.push_back(t);
    return;
  }
  t.figure += " (D=" + std::to_string(static_cast<int>(count->value)) + ")";
  t.measured = seconds->value;
  // The time alone is not enough: when some logins fail, it covers fewer displays than were asked
  // for, so a run with errors does not meet the aim even if it took less than 10 s.
  t.met = storm->errors.empty() && seconds->value <= 10;
  for (const Metric& m : storm->metrics) {
    // login_storm_run adds a single metric with a ratio, its time over the ideal of the hash
    // workers. At 1000 displays, 5 ms a check and 4 workers the ideal is 1.25 s, so 2.5 s is noted
    // as 2.00 x.
    if (m.has_ratio) {
      char note[96];
      std::snprintf(note, sizeof note, "%.2f x the hash workers' ideal", m.ratio);
      t.note = note;
    }
  }
  r.targets.push_back(t);
}

// A TCP port free on 127.0.0.1 now, or "" when none could be bound.
std::string free_port() {
  // The address leaves the port at 0, which makes the kernel choose a free one at bind, and
  // getsockname then tells which. The descriptor is closed on return, so the port is not reserved:
  // another process may take it before the caller uses it.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The tests run in this order, so bind is not tried on a socket that could not be made. The port
  // comes back in network byte order, hence ntohs below.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "";
  }
  return std::to_string(ntohs(addr.sin_port));
}

// Prints the bare number on standard output for scripts, and turns the empty string of free_port
// into a message and exit status 1.
int print_free_port() {
  const std::string port = free_port();
  if (port.empty()) {
    std::fprintf(stderr, "loadgen free-port: no port could be bound\n");
    return 1;
  }
  std::printf("%s\n", port.c_str());
  return 0;
}

// An option given with an empty value is refused just as a missing one is.
std::string required(const Options& o, const std::string& name) {
  std::string value = get(o, name);
  if (value.empty()) throw std::invalid_argument("--" + name + " is required");
  return value;
}

// Expects ctx.endpoint to be filled in already, with the port the server is to be started on. It
// collects the rest, keeps the defaults of SoakParams for options not given, and refuses
// combinations that make no run.
SoakParams soak_params(const Options& o, Context& ctx) {
  SoakParams p;
  p.server_binary = required(o, "server");
  p.credentials_file = required(o, "credentials");
  p.dir = required(o, "dir");
  p.nats_url = get(o, "nats");
  p.http_port = get(o, "http-port", free_port());
  if (ctx.endpoint.port.empty() || p.http_port.empty())
    throw std::invalid_argument("no free port for the server");
  // The present value of the field serves as the fallback, so the defaults live in SoakParams
  // alone. For the counts further down, the cast drops a fraction: 2.9 becomes 2.
  p.seconds = get_number(o, "duration", p.seconds);
  p.kill_at = get_number(o, "kill-at", p.kill_at);
  p.updaters = static_cast<int>(get_number(o, "updaters", p.updaters));
  p.writers = static_cast<int>(get_number(o, "writers", p.writers));
  p.displays = static_cast<int>(get_number(o, "displays", p.displays));
  p.streams = static_cast<int>(get_number(o, "streams", p.streams));
  p.rate = get_number(o, "rate", p.rate);
  p.amend_share = get_number(o, "amend-share", p.amend_share);
  p.report_every = get_number(o, "report-every", p.report_every);
  p.warmup = get_number(o, "warmup", p.warmup);
  // The kill has to fall before the end of the run: with --duration 60, a --kill-at of 59 is
  // accepted and 60 is refused. Updaters and writers are added up, so either kind may be 0 as long
  // as the other is not.
  if (p.seconds < 10 || p.updaters + p.writers < 1 || p.rate <= 0 || p.displays < 0 ||
      p.streams < 0 || p.report_every <= 0 || p.kill_at < 0 || p.kill_at >= p.seconds)
    throw std::invalid_argument(
        "soak: --duration of at least 10 s, a writer, a --rate above 0 and --kill-at within the run");
  return p;
}

// Goes to standard error, so that standard output holds nothing but the table or the JSON of the
// report.
void progress(const char* what, const std::string& params) {
  std::fprintf(stderr, "loadgen: %s %s\n", what, params.c_str());
}

// Finds a run by its exact mode and params text, the first match winning. The strings passed here
// must therefore equal the labels the run functions build, such as the "D=10000 T=5s" of idle_run;
// a label changed on one side turns the target into "not measured". The result points into r.runs,
// so use it before more runs are added.
const Metric* metric(const Report& r, const std::string& mode, const std::string& params,
                     const std::string& name) {
  for (const auto& run : r.runs)
    if (run.mode == mode && run.params == params) return run.find(name);
  return nullptr;
}

// bound is just the text that is shown, while limit is the number that is tested, so the two must
// be changed together. A null metric gives an unmet target noted "not measured" instead of being
// left out.
void add_target(Report& r, const std::string& figure, const std::string& bound, const Metric* m,
                bool use_ratio, bool at_most, double limit) {
  Target t;
  t.figure = figure;
  t.bound = bound;
  if (!m) {
    t.met = false;
    t.note = "not measured";
    r.targets.push_back(t);
    return;
  }
  t.measured = use_ratio ? m->ratio : m->value;
  t.unit = use_ratio ? "x" : m->unit;
  // Both comparisons include the limit itself, which is why callers with a strict bound pass a
  // slightly smaller number, such as 1199.999 for "< 1200".
  t.met = at_most ? t.measured <= limit : t.measured >= limit;
  r.targets.push_back(t);
}

// part's value over whole's, as a ratio held to limit (at most or at
// least); a missing figure is "not measured" and never meets its bound.
Target ratio_target(const std::string& figure, const std::string& bound, const Metric* part,
                    const Metric* whole, bool at_most, double limit) {
  Target t;
  t.figure = figure;
  t.bound = bound;
  t.unit = "x";
  // 150 us against 100 us gives 1.5. The guard on whole avoids a division by zero and shows 0 when
  // there is nothing to compare with.
  t.measured = part && whole && whole->value > 0 ? part->value / whole->value : 0;
  t.met = part && whole && (at_most ? t.measured <= limit : t.measured >= limit);
  if (!part || !whole) t.note = "not measured";
  return t;
}

// An event stream's latency beside a TCP display's at the same count, in
// the same run: the last of D streams within 1.5 times the last of D
// displays, at 200 changes per second.
void add_sse_targets(Report& r) {
  // These counts and the rate of 200 match the fan-outs for which run_sweep also runs the event
  // streams. A count added here needs its run there.
  for (int d : {1, 10, 100}) {
    const std::string params = "D=" + std::to_string(d) + " U=1 R=200";
    for (const char* p : {"p50", "p99"}) {
      const std::string name = std::string("last display ") + p;
      const Metric* sse = metric(r, "sse fanout", params, name);
      const Metric* tcp = metric(r, "fanout", params, name);
      if (!sse) continue;  // no HTTP side in this sweep
      Target t = ratio_target("sse D=" + std::to_string(d) + " R=200 last stream " + p + " (x TCP display)",
                              "<= 1.5", sse, tcp, true, 1.5);
      char note[96];
      std::snprintf(note, sizeof note, "%.0f us against %.0f us", sse->value, tcp ? tcp->value : 0.0);
      t.note = note;
      r.targets.push_back(t);
    }
  }
}

// The figures the system is expected to reach, from the sweep's runs.
// How much more mode serves with 16 updaters than with 1: at least
// `bound` times. missing_note is the note when a figure was not measured.
Target scale_target(const Report& r, const std::string& mode, int bound,
                    const std::string& missing_note) {
  // Both labels stand for two-second runs, the duration run_sweep and run_http_writers pass. With
  // 20000 requests/s for one updater and 90000 for 16, the ratio is 4.5, which meets a bound of 4.
  const Metric* t1 = metric(r, mode, "U=1 T=2s", "requests per second");
  const Metric* t16 = metric(r, mode, "U=16 T=2s", "requests per second");
  Target scale = ratio_target(mode + " U=16 / U=1", ">= " + std::to_string(bound), t16, t1, false, bound);
  // Replaces the "not measured" that ratio_target wrote, so the caller decides the wording;
  // add_targets passes an empty note.
  if (!t1 || !t16) scale.note = missing_note;
  return scale;
}

// The reconnect storm: the updater's round trip while 1000 displays log
// in onto 1000 open orders, at most 3 times its quiet value.
void add_storm_target(Report& r) {
  // Both figures come from the same run, so the quiet value and the one during the storm saw the
  // same server and the same board.
  r.targets.push_back(ratio_target(
      "storm D=1000 O=1000: updater round trip p50 (x quiet p50)", "<= 3",
      metric(r, "storm", "D=1000 O=1000 R=200", "updater round trip p50 during the storm"),
      metric(r, "storm", "D=1000 O=1000 R=200", "updater round trip p50 quiet"), true, 3));
}

// Judges the runs that run_sweep has collected, so it has to be called after the last of them. The
// order of the calls inside matters in one place: the wake-floor note is attached to whichever
// target was added last.
void add_targets(Report& r) {
  add_target(r, "updater round trip p50 (x floor p50)", "<= 1.3",
             metric(r, "rtt", "N=10000", "all p50"), true, true, 1.3);
  add_target(r, "updater round trip p99 (x floor p99)", "<= 2",
             metric(r, "rtt", "N=10000", "all p99"), true, true, 2.0);
  add_target(r, "updater round trip max in 10000 (us)", "<= 10000",
             metric(r, "rtt", "N=10000", "all max"), false, true, 10000);
  Target scale = scale_target(r, "throughput", 4, "");
  // With fewer than 8 cores the scaling figure is still computed and listed, but marked as not
  // applicable.
  scale.applicable = r.cores >= 8;
  if (!scale.applicable) scale.note = "needs 8 or more cores";
  r.targets.push_back(scale);
  add_target(r, "fan-out D=100 deliveries per second", ">= 100000",
             metric(r, "fanout", "D=100 U=1 R=max", "deliveries per second"), false, false, 100000);
  add_target(r, "fan-out D=100 R=200 last display p99 (x floor p99)", "<= 10",
             metric(r, "fanout", "D=100 U=1 R=200", "last display p99"), true, true, 10);
  // Puts the cost of merely waking 100 threads beside the fan-out figure, to show how much of the
  // delay the machine itself accounts for. back() is the fan-out p99 target added just above, so
  // nothing may be inserted between the two.
  if (const Metric* wake = metric(r, "wake-floor", "D=100 R=200", "last arrival p99")) {
    char note[96];
    std::snprintf(note, sizeof note, "waking 100 threads alone: p99 %.0f us = %.1f x floor",
                  wake->value, wake->ratio);
    r.targets.back().note = note;
  }
  add_sse_targets(r);
  // The updater's reply must not wait for the displays to be woken.
  r.targets.push_back(ratio_target("updater round trip p50, D=100 R=200 / no display R=200", "<= 2",
                                   metric(r, "fanout", "D=100 U=1 R=200", "updater round trip p50"),
                                   metric(r, "rtt", "N=600 R=200", "all p50"), true, 2));
  add_target(r, "idle displays held at once", ">= 10000",
             metric(r, "idle", "D=10000 T=5s", "displays held"), false, false, 10000);
  add_target(r, "idle D=10000 heartbeat spacing p99 (ms)", "< 1200",
             metric(r, "idle", "D=10000 T=5s", "heartbeat spacing p99"), false, true, 1199.999);
  add_target(r, "idle D=10000 server RSS per connection (KiB)", "< 64",
             metric(r, "idle", "D=10000 T=5s", "server RSS per display"), false, true, 63.999);
}

// The HTTP writer beside the TCP updater, both measured here: its round
// trip p50 against the updater's, and 16 clients against one.
void add_http_writer_targets(Report& r) {
  // The N=2000 label picks the pair that run_http_writers measured back to back, and not the
  // sweep's separate TCP run of 10000 requests.
  const Metric* http = metric(r, "http rtt", "N=2000", "all p50");
  const Metric* tcp = metric(r, "rtt", "N=2000", "all p50");
  r.targets.push_back(
      ratio_target("HTTP writer round trip p50 (x TCP updater p50)", "<= 3", http, tcp, true, 3));
  Target scale = scale_target(r, "http throughput", 4, "not measured");
  scale.applicable = r.cores >= 8;
  if (!scale.applicable) scale.note = "needs 8 or more cores";
  const Metric* http1 = metric(r, "http throughput", "U=1 T=2s", "requests per second");
  const Metric* tcp1 = metric(r, "throughput", "U=1 T=2s", "requests per second");
  // The comparison is noted only when the note is still empty, so that "not measured" and "needs 8
  // or more cores" are not overwritten.
  if (http1 && tcp1 && tcp1->value > 0 && scale.note.empty()) {
    char note[96];
    std::snprintf(note, sizeof note, "one HTTP client: %.2f x one TCP updater's requests/s",
                  http1->value / tcp1->value);
    scale.note = note;
  }
  r.targets.push_back(scale);
}

// The round trips of both transports back to back, then the HTTP clients;
// with_tcp_throughput adds the TCP updaters' (the sweep has its own).
void run_http_writers(Context c, Report& report, bool with_tcp_throughput) {
  // Both round-trip runs get the same seed, while the throughput runs below each take a new one.
  // The context is passed by value, so these steps do not change the caller's seed.
  progress("rtt", "N=2000");
  report.runs.push_back(rtt_run(c, 2000));
  progress("http rtt", "N=2000");
  report.runs.push_back(http_rtt_run(c, 2000));
  for (int u : {1, 16}) {
    if (with_tcp_throughput) {
      ++c.seed;
      progress("throughput", "U=" + std::to_string(u));
      report.runs.push_back(throughput_run(c, u, 2));
    }
    ++c.seed;
    progress("http throughput", "U=" + std::to_string(u));
    report.runs.push_back(http_throughput_run(c, u, 2));
  }
}

// Runs everything in sequence against one server and judges the collected runs at the end. The
// sizes and durations here are part of the labels that the target functions look up, so a change
// to one of them has to be made there too.
void run_sweep(const Context& ctx, Report& report) {
  Context c = ctx;
  progress("rtt", "N=10000");
  report.runs.push_back(rtt_run(c, 10000));
  progress("rtt", "N=600 R=200");
  report.runs.push_back(rtt_run(c, 600, 200));
  // Of these four, the scaling target uses the runs with 1 and 16 updaters.
  for (int u : {1, 4, 16, 64}) {
    progress("throughput", "U=" + std::to_string(u));
    ++c.seed;
    report.runs.push_back(throughput_run(c, u, 2));
  }
  // The durable and HTTP parts join in when their ports were given. false keeps run_http_writers
  // from repeating the TCP throughput runs, since the loop above has already made those for 1 and
  // 16 updaters.
  if (!c.durable_port.empty()) run_durable_sweep(c, report);
  if (!c.http_port.empty()) run_http_writers(c, report, false);
  for (int d : {1, 10, 100, 1000}) {
    for (int paced = 0; paced < 2; ++paced) {
      FanoutParams p;
      p.displays = d;
      // A rate of 0 means as fast as possible and appears as R=max in the label; the second pass
      // is paced at 200 requests per second.
      p.rate = paced ? 200 : 0;
      ++c.seed;
      progress("fanout", "D=" + std::to_string(d) + (paced ? " R=200" : " R=max"));
      report.runs.push_back(fanout_run(c, p));
      // The event streams run right after the TCP displays of the same count and rate, so that the
      // two latencies compared by add_sse_targets were taken under like conditions.
      if (paced && d <= 100 && !c.http_port.empty()) {
        ++c.seed;
        progress("sse fanout", "D=" + std::to_string(d) + " R=200");
        report.runs.push_back(sse_fanout_run(c, p));
      }
    }
    if (d == 100) {
      // More updaters only add contention for the server's one lock.
      FanoutParams p;
      p.displays = d;
      p.updaters = 4;
      ++c.seed;
      progress("fanout", "D=100 U=4 R=max");
      report.runs.push_back(fanout_run(c, p));
    }
    // The wake-floor runs use the same 200 per second as the paced fan-out, and the one with 100
    // threads supplies the note in add_targets.
    if (d >= 10) {
      progress("wake-floor", "D=" + std::to_string(d));
      report.runs.push_back(wake_floor_run(c, d, 200));
    }
  }
  {
    progress("storm", "D=1000 O=1000 R=200");
    ++c.seed;
    // Uses the defaults of StormParams. add_storm_target looks the run up under "D=1000 O=1000
    // R=200", so other defaults would leave that target without a figure.
    report.runs.push_back(storm_run(c, StormParams()));
  }
  for (int d : {1000, 10000}) {
    // Let the server's threads for the displays of the last run notice
    // that their peers have gone before taking its memory as a baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    IdleParams p;
    p.displays = d;
    // The 5 s become the "T=5s" in the label under which add_targets looks for the run with 10000
    // displays.
    p.seconds = d == 10000 ? 5 : 4;
    progress("idle", "D=" + std::to_string(d));
    report.runs.push_back(idle_run(c, p));
  }
  // The targets come after the last run, because the lookups return pointers into report.runs and
  // see just what has been added by then.
  add_targets(report);
  add_storm_target(report);
  if (!c.http_port.empty()) add_http_writer_targets(report);
}

// The web side's figures against its aims, beside the TCP side's in the
// same run: the JSON writes at 1, 16 and 64 clients against as many TCP
// updaters, GET /api/orders by board size (beside a reference server's
// rate when one is given), the last event stream against the last TCP
// display at 200 changes per second, and idle connections and streams
// held at once.
void run_http_sweep(Context c, Report& report, const std::string& reference_port, int idle) {
  // First, on a server that has not yet grown its heap for other runs.
  progress("http idle", "K=" + std::to_string(idle) + " S=" + std::to_string(idle));
  // The same number is passed for the keep-alive connections and for the streams, so 10000 asks
  // for 10000 of each.
  report.runs.push_back(http_idle_run(c, idle, idle));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  for (int u : {1, 16, 64}) {
    ++c.seed;
    progress("throughput", "U=" + std::to_string(u));
    report.runs.push_back(throughput_run(c, u, 2));
    ++c.seed;
    progress("http throughput", "U=" + std::to_string(u));
    report.runs.push_back(http_throughput_run(c, u, 2));
  }
  for (int d : {100, 1000, 10000}) {
    FanoutParams p;
    p.displays = d;
    p.rate = 200;
    ++c.seed;
    progress("fanout", "D=" + std::to_string(d) + " R=200");
    report.runs.push_back(fanout_run(c, p));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ++c.seed;
    progress("sse fanout", "D=" + std::to_string(d) + " R=200");
    report.runs.push_back(sse_fanout_run(c, p));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  }
  // The board grows from here: the runs above left no order open.
  int open = 0;
  for (int orders : {10, 1000, 10000}) {
    std::string failure;
    // fill_board is given just the difference: 10 orders, then 990, then 9000. The larger sizes
    // build on what is already there.
    if (!fill_board(c, orders - open, failure)) {
      // A board that could not be filled is recorded as a run with an error, and the larger sizes
      // are skipped, since their order counts would no longer be true. The targets that lack these
      // runs come out as "not measured".
      Run r;
      r.mode = "http get orders";
      r.errors.push_back(failure);
      report.runs.push_back(r);
      break;
    }
    open = orders;
    progress("http get orders", "O=" + std::to_string(orders));
    report.runs.push_back(http_get_orders_run(c, orders, 16, 2));
    if (orders == 1000 && !reference_port.empty()) {
      // A copy of the context sends the same GETs to the reference server's HTTP port. Its TCP
      // port is cleared, so this copy no longer names the first server's.
      Context ref = c;
      ref.http_port = reference_port;
      ref.endpoint.port = "";
      progress("reference get orders", "O=1000");
      report.runs.push_back(http_get_orders_run(ref, orders, 16, 2));
      // Both servers' runs carry the same params, "O=1000 C=16", so the mode is renamed to let the
      // lookups below tell them apart.
      report.runs.back().mode = "reference get orders";
    }
  }
  const auto rate = [&](const char* mode, const std::string& params) {
    return metric(report, mode, params, "requests per second");
  };
  report.targets.push_back(ratio_target("HTTP writes, 16 clients (x 16 TCP updaters)", ">= 0.5",
                                        rate("http throughput", "U=16 T=2s"), rate("throughput", "U=16 T=2s"),
                                        false, 0.5));
  Target get = ratio_target("GET /api/orders, 1000 orders, 16 clients (x the reference build)", ">= 10",
                            rate("http get orders", "O=1000 C=16"), rate("reference get orders", "O=1000 C=16"),
                            false, 10);
  if (reference_port.empty()) get.note = "no reference server (scripts/bench http REFERENCE_SERVER=...)";
  report.targets.push_back(get);
  // The label is taken from the run itself instead of being built again here. If there is no such
  // run it stays empty, the lookups find nothing, and the four idle targets are listed as not
  // measured.
  std::string idle_params;
  for (const Run& run : report.runs) {
    if (run.mode == "http idle") idle_params = run.params;
  }
  add_target(report, "idle keep-alive connections held", ">= " + std::to_string(idle),
             metric(report, "http idle", idle_params, "keep-alive connections held"), false, false, idle);
  add_target(report, "idle event streams held", ">= " + std::to_string(idle),
             metric(report, "http idle", idle_params, "streams held"), false, false, idle);
  add_target(report, "server RSS per idle keep-alive connection", "< 8 KiB",
             metric(report, "http idle", idle_params, "server RSS per idle keep-alive connection"), false, true, 8);
  add_target(report, "server RSS per idle stream", "< 8 KiB",
             metric(report, "http idle", idle_params, "server RSS per idle stream"), false, true, 8);
  for (int d : {100, 1000, 10000}) {
    const std::string params = "D=" + std::to_string(d) + " U=1 R=200";
    const Metric* sse = metric(report, "sse fanout", params, "last display p99");
    const Metric* tcp = metric(report, "fanout", params, "last display p99");
    // There is no aim for this ratio, just a report of it: the limit of 1e9 lets a measured ratio
    // pass, while a missing run still counts as not met.
    Target t = ratio_target("sse D=" + std::to_string(d) + " R=200 last stream p99 (x TCP display)",
                            "measured", sse, tcp, true, 1e9);
    char note[96];
    std::snprintf(note, sizeof note, "%.0f us against %.0f us", sse ? sse->value : 0.0, tcp ? tcp->value : 0.0);
    t.note = note;
    report.targets.push_back(t);
  }
}

// The middle of values (which it sorts).
double middle_of(std::vector<double> values) {
  // An empty list, left when no round gave the figure, yields 0. With an even count the upper of
  // the two middle values is taken: 1, 2, 3, 4 gives 3. The argument is a copy, so the caller's
  // order is kept.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// printing: the same updater's round trips on two servers of one build,
// the second printing every order on a fake ticket printer, in turns so
// that both see the same machine; one run per server with the medians of
// the rounds' p50s, and the ratio on to off against its aim.
void run_printing(const Context& ctx, const std::string& printing_port, Report& report) {
  constexpr int kRounds = 5;
  constexpr long kRequests = 3000;
  // Just the TCP port differs between the two contexts; credentials, floor and other settings are
  // shared, so both servers must accept the same account.
  Context on = ctx;
  on.endpoint.port = printing_port;
  const char* const kFigures[] = {"ORDER_NEW p50", "all p50"};
  std::vector<double> p50s[2][2];  // [printing][figure]
  for (int round = 1; round <= kRounds; ++round) {
    for (int printing = 0; printing < 2; ++printing) {
      Context c = printing ? on : ctx;
      // Both servers get the same seed within a round, so the comparison does not depend on
      // different random choices, and the next round moves on to another.
      c.seed = ctx.seed + static_cast<std::uint32_t>(round);
      progress(printing ? "rtt printing on" : "rtt printing off", "round " + std::to_string(round));
      const Run run = rtt_run(c, kRequests);
      // Errors of a round go into the report under that round's number, since the summary runs
      // below hold the medians alone. The round's p50s are still collected if they are there.
      for (const auto& error : run.errors) {
        Run failed{printing ? "printing on" : "printing off", "round " + std::to_string(round), {}, {error}};
        report.runs.push_back(failed);
      }
      for (int f = 0; f < 2; ++f) {
        if (const Metric* m = run.find(kFigures[f])) p50s[printing][f].push_back(m->value);
      }
    }
  }
  // Both summary runs share this label, "N=3000 x5", and the lookups at the end use it too; the
  // mode tells the two apart.
  const std::string params = "N=" + std::to_string(kRequests) + " x" + std::to_string(kRounds);
  for (int printing = 0; printing < 2; ++printing) {
    Run run{printing ? "printing on" : "printing off", params, {}, {}};
    for (int f = 0; f < 2; ++f) {
      // The median of the five p50s is less moved by one disturbed round than a mean would be. The
      // ratio added here is to the loopback floor, while the aim further down compares the two
      // servers with each other.
      run.add_ratio(std::string("median ") + kFigures[f], middle_of(p50s[printing][f]), "us", ctx.floor.rtt.p50_us);
    }
    report.runs.push_back(run);
  }
  for (const char* figure : kFigures) {
    const std::string name = std::string("median ") + figure;
    report.targets.push_back(ratio_target(std::string("round trip ") + figure + ", printing on / off", "<= 1.1",
                                          metric(report, "printing on", params, name),
                                          metric(report, "printing off", params, name), true, 1.1));
  }
}

// attack-http: the legitimate GET's p99 within 2x its quiet value and the
// server under 256 MiB during every attack.
void run_attack_http(const Context& c, Report& report, double seconds) {
  // All runs are moved into the report first; the loop below then takes pointers into them while
  // it adds targets and no further runs.
  for (Run& run : attack_http_runs(c, seconds)) report.runs.push_back(std::move(run));
  for (const Run& run : report.runs) {
    // The floor run is in the report too, and the quiet run is the baseline of the others, so
    // neither gets a target.
    if (run.mode != "attack-http" || run.params == "quiet") continue;
    // The metric's own value is already the ratio to the quiet figure, hence use_ratio is false.
    add_target(report, run.params + ": legitimate GET p99 (x quiet)", "<= 2",
               run.find("legitimate GET p99 (x quiet)"), false, true, 2);
    add_target(report, run.params + ": server RSS peak", "< 256 MiB", run.find("server RSS peak"), false, true,
               255.999);
  }
}

// Fills the context from the options, measures the floor, runs the chosen mode and prints the
// report. Bad options are reported by throwing std::invalid_argument, which main turns into the
// usage and exit status 2.
int run_mode(const std::string& mode, const Options& o) {
  Report report;
  report.cores = usable_cores();
  Context ctx;
  // Without --seed each call draws a new one. A 32-bit seed passes through the double unchanged,
  // since a double holds integers up to 2^53 exactly.
  ctx.seed = static_cast<std::uint32_t>(get_number(o, "seed", std::random_device{}()));
  ctx.reader_threads = static_cast<int>(get_number(o, "reader-threads", 4));
  ctx.login_threads = static_cast<int>(get_number(o, "login-threads", 16));
  // 0 stands for no process given; idle_run then leaves out the memory and thread figures.
  ctx.server_pid = static_cast<long>(get_number(o, "server-pid", 0));
  ctx.durable_port = get(o, "durable-port");
  ctx.disk_dir = get(o, "disk-dir");
  ctx.http_port = get(o, "http-port");
  ctx.cores = std::max(1, report.cores);
  ctx.durable_http_port = get(o, "durable-http-port");
  ctx.redis_port = get(o, "redis-port");
  // The comparison is true when exactly one of the two is given. Both or neither is accepted here,
  // and the durable mode checks for itself that they are present.
  if (ctx.durable_port.empty() != ctx.disk_dir.empty())
    throw std::invalid_argument("--durable-port and --disk-dir go together");
  const bool needs_server = mode != "floor" && mode != "wake-floor" && mode != "disk-floor";
  // The options are constant, so a copy takes the chosen port. A port given by the user is kept
  // for the soak as well.
  Options with_port = o;
  // The soak starts its own server, on ports of its choosing.
  if (mode == "soak" && !with_port.count("port")) with_port["port"] = free_port();
  if (needs_server) ctx.endpoint = endpoint_from(with_port);

  progress("floor", "");
  // Comes before the mode's own runs, because they express their times as ratios to ctx.floor.
  // --rounds sets its length, and the disk-floor mode reads the same option for its own loop.
  ctx.floor = measure_floor(static_cast<int>(get_number(o, "rounds", 20000)));
  report.runs.push_back(floor_run(ctx.floor));
  if (mode == "rtt") {
    report.runs.push_back(rtt_run(ctx, static_cast<long>(get_number(o, "requests", 10000)),
                                  get_number(o, "rate", 0)));
  } else if (mode == "throughput") {
    report.runs.push_back(throughput_run(ctx, static_cast<int>(get_number(o, "updaters", 1)),
                                         get_number(o, "duration", 2)));
  } else if (mode == "fanout") {
    FanoutParams p;
    p.displays = static_cast<int>(get_number(o, "displays", 10));
    p.updaters = static_cast<int>(get_number(o, "updaters", 1));
    p.rate = get_number(o, "rate", 0);
    p.seconds = get_number(o, "duration", 2);
    p.max_deliveries = static_cast<long>(get_number(o, "max-deliveries", 4000000));
    report.runs.push_back(fanout_run(ctx, p));
  } else if (mode == "sse") {
    FanoutParams p;
    p.displays = static_cast<int>(get_number(o, "displays", 10));
    p.updaters = static_cast<int>(get_number(o, "updaters", 1));
    // Event streams are paced at 200 requests per second unless told otherwise, whereas the fanout
    // mode defaults to 0, the maximum.
    p.rate = get_number(o, "rate", 200);
    p.seconds = get_number(o, "duration", 2);
    p.max_deliveries = static_cast<long>(get_number(o, "max-deliveries", 4000000));
    report.runs.push_back(sse_fanout_run(ctx, p));
  } else if (mode == "http-writer") {
    if (ctx.http_port.empty()) throw std::invalid_argument("--http-port is required");
    run_http_writers(ctx, report, true);
    add_http_writer_targets(report);
  } else if (mode == "idle") {
    IdleParams p;
    p.displays = static_cast<int>(get_number(o, "displays", 1000));
    p.seconds = get_number(o, "duration", 4);
    report.runs.push_back(idle_run(ctx, p));
  } else if (mode == "login-storm") {
    LoginStormParams p;
    p.displays = static_cast<int>(get_number(o, "displays", p.displays));
    p.login_threads = static_cast<int>(get_number(o, "login-threads", p.login_threads));
    const std::string hash = get(o, "account-hash");
    if (hash.empty()) throw std::invalid_argument("--account-hash is required");
    const std::string& credentials = ctx.endpoint.credentials;
    // The part after the first slash is the password, so one that contains slashes itself stays
    // whole: "shop/a/b" gives "a/b". The check is timed before the storm, while this program is
    // not yet loading the machine with logins.
    p.check_seconds = check_seconds(credentials.substr(credentials.find('/') + 1), hash);
    progress("login storm", "D=" + std::to_string(p.displays));
    report.runs.push_back(login_storm_run(ctx, p));
    add_login_storm_target(report);
  } else if (mode == "storm") {
    StormParams p;
    p.displays = static_cast<int>(get_number(o, "displays", p.displays));
    p.orders = static_cast<int>(get_number(o, "orders", p.orders));
    p.rate = get_number(o, "rate", p.rate);
    p.login_threads = static_cast<int>(get_number(o, "login-threads", p.login_threads));
    report.runs.push_back(storm_run(ctx, p));
    add_storm_target(report);
  } else if (mode == "sweep") {
    run_sweep(ctx, report);
  } else if (mode == "durable") {
    if (ctx.durable_port.empty()) throw std::invalid_argument("--durable-port and --disk-dir are required");
    run_durable_sweep(ctx, report);
  } else if (mode == "http-sweep") {
    if (ctx.http_port.empty()) throw std::invalid_argument("--http-port is required");
    run_http_sweep(ctx, report, get(o, "reference-http-port"), static_cast<int>(get_number(o, "idle", 10000)));
  } else if (mode == "fill-board") {
    std::string failure;
    // There is nothing to measure in this mode, so a failure is thrown with its text instead of
    // being recorded in a run.
    if (!fill_board(ctx, static_cast<int>(get_number(o, "orders", 1000)), failure)) throw IOException(failure);
  } else if (mode == "printing") {
    const std::string printing_port = get(o, "printing-port");
    if (printing_port.empty()) throw std::invalid_argument("--printing-port is required");
    run_printing(ctx, printing_port, report);
  } else if (mode == "attack-http") {
    if (ctx.http_port.empty()) throw std::invalid_argument("--http-port is required");
    run_attack_http(ctx, report, get_number(o, "duration", 3));
  } else if (mode == "attack") {
    AttackParams p;
    p.idle = static_cast<int>(get_number(o, "idle", p.idle));
    p.guessers = static_cast<int>(get_number(o, "guessers", p.guessers));
    p.stalled = static_cast<int>(get_number(o, "stalled", p.stalled));
    p.burst_orders = static_cast<int>(get_number(o, "burst-orders", p.burst_orders));
    p.source = get(o, "source", p.source);
    // The source address is held to the same rule as the host in endpoint_from: loopback, unless
    // --allow-remote is given.
    if (!is_loopback(p.source) && !o.count("allow-remote"))
      throw std::invalid_argument("source " + p.source + " is not a loopback address");
    p.display_buffer = static_cast<std::size_t>(
        get_number(o, "display-buffer", static_cast<double>(p.display_buffer)));
    report.runs.push_back(attack_run(ctx, p));
  } else if (mode == "disk-floor") {
    const std::string dir = get(o, "dir");
    if (dir.empty()) throw std::invalid_argument("--dir is required");
    report.runs.push_back(disk_floor_run(dir, static_cast<int>(get_number(o, "rounds", 1000))));
  } else if (mode == "wake-floor") {
    report.runs.push_back(wake_floor_run(ctx, static_cast<int>(get_number(o, "displays", 100)),
                                         get_number(o, "rate", 200)));
  } else if (mode == "soak") {
    const SoakParams p = soak_params(o, ctx);
    progress("soak", "");
    // Takes the whole report instead of returning a run, so it can add several runs and targets
    // itself.
    soak_run(ctx, p, report);
  } else if (mode != "floor") {
    // The floor mode needs no branch of its own, as its run was added before the chain began. A
    // name that matched nothing ends here.
    throw std::invalid_argument("unknown mode " + mode);
  }
  if (o.count("json"))
    report.print_json(stdout);
  else
    report.print_table(stdout);
  // The exit status follows the report's error count, so a script can detect a failed run without
  // reading the output.
  return report.error_count() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (argc < 2 || !parse_options(argc, argv, opts)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string mode = argv[1];
  // Done before a mode opens its sockets, since the limit applies to descriptors opened from then
  // on.
  raise_descriptor_limit();
  try {
    // These two helpers are handled before run_mode, so they need neither a server nor
    // credentials, measure no floor, and print just their one line on standard output.
    if (mode == "hash") return hash_password(opts);
    if (mode == "free-port") return print_free_port();
    return run_mode(mode, opts);
  } catch (const std::invalid_argument& e) {
    // A wrong command line gets the usage and status 2, while a failure during the run, caught
    // below, gets its message alone and status 1, so that callers can tell the two apart.
    std::fprintf(stderr, "loadgen: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const Exception& e) {
    std::fprintf(stderr, "loadgen: %s\n", e.what());
    return 1;
  }
}
