#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connection.h"
#include "floor.h"
#include "report.h"

// The measuring modes. Each runs against the server at `endpoint`, blocks
// until it is done (bounded in time), and returns one Run whose latency
// figures carry their ratio to `floor`, measured earlier in the same
// process. Failures of the server or of the connections become errors of
// the Run; nothing is thrown.

struct Context {
  Endpoint endpoint;
  FloorResult floor;
  std::uint32_t seed = 1;
  int reader_threads = 4;
  int login_threads = 16;
  long server_pid = 0;  // 0: not known, no /proc figures
  // A second server on the same machine that keeps its orders in a
  // database in disk_dir (empty: none); the sweep measures it beside the
  // first, which keeps them in memory.
  std::string durable_port;
  std::string disk_dir;
  // The first server's HTTP port (ORDERBOARD_HTTP), for the event streams.
  std::string http_port;
  int cores = 1;  // of this machine
  // The second server's HTTP port, for the durable HTTP writers (empty:
  // none).
  std::string durable_http_port;
  // A Redis server with appendfsync always on disk_dir's disk, the durable
  // figures' reference (empty: none).
  std::string redis_port;
};

// How a writer sends the updater's requests: the TCP protocol, the JSON
// API's POSTs (ctx.http_port) or one HSET each to Redis (ctx.redis_port).
enum class Transport { kTcp, kHttp, kRedis };

Run floor_run(const FloorResult& floor);

// The durable-write floor of dir's file system (measure_disk_floor).
Run disk_floor_run(const std::string& dir, int rounds);

// The fan-out floor of one thread per display (see measure_wake_floor):
// 200 rounds for `threads` sleeping threads at `rate` rounds per second.
Run wake_floor_run(const Context& ctx, int threads, double rate);

// One updater, `requests` sequential requests of the mix (finishing the
// last order), percentiles per request type and overall.
// At `rate` requests per second when rate > 0: the quiet figure to set
// beside a fan-out run paced the same way (both threads then sleep between
// requests, which costs a wake-up each on its own).
Run rtt_run(const Context& ctx, long requests, double rate = 0);

// `updaters` updaters at once for `seconds`, each sending its next request
// as soon as its reply arrives.
Run throughput_run(const Context& ctx, int updaters, double seconds);

// The same with any transport; the run's mode is "throughput" with the
// transport's prefix ("http ", "redis ").
Run throughput_of(const Context& ctx, int updaters, double seconds, Transport transport);

// The same two over HTTP (ctx.http_port): the requests as the JSON API's
// POSTs with Basic credentials, each client on one kept-alive connection.
Run http_rtt_run(const Context& ctx, long requests);
Run http_throughput_run(const Context& ctx, int clients, double seconds);

// The durable sweep against ctx.durable_port: the disk floor of
// ctx.disk_dir, then 1, 4, 16 and 64 TCP updaters, HTTP writers (with
// ctx.durable_http_port) and Redis clients (with ctx.redis_port), taken in
// turn, in three rounds; adds one run per transport and count with the
// medians, the throughput as a ratio to Redis's and the round trips to the
// disk floor's, and the targets of the durable figures.
void run_durable_sweep(const Context& ctx, Report& report);

struct FanoutParams {
  int displays = 10;
  int updaters = 1;
  double rate = 0;  // requests per second over all updaters; 0: as fast as possible
  double seconds = 2;
  // Caps the run so that the records kept stay bounded: the updaters stop
  // once about this many deliveries to all displays together are due.
  long max_deliveries = 4000000;
};
Run fanout_run(const Context& ctx, const FanoutParams& params);
// The same with params.displays event streams (GET /api/events on
// ctx.http_port) in place of TCP displays; with the server's pid also the
// server's memory and threads per stream.
Run sse_fanout_run(const Context& ctx, const FanoutParams& params);

// The reconnect storm: `displays` displays logging in at once (with
// `login_threads` threads) onto a board of `orders` open orders, while an
// updater goes on at `rate` requests per second; its round trip p50 during
// the storm against its quiet value just before.
struct StormParams {
  int displays = 1000;
  int orders = 1000;
  double rate = 200;
  int login_threads = 64;
};
Run storm_run(const Context& ctx, const StormParams& params);

struct IdleParams {
  int displays = 1000;
  double seconds = 4;
};
Run idle_run(const Context& ctx, const IdleParams& params);

// Displays of one address logging in at once onto a server just started,
// as the screens behind one router do after a restart: `displays` of them
// through `login_threads` connections at a time (the server's default
// allows 64 not yet logged in per address). check_seconds is one check of
// the account's password hash, measured by the caller, for the figure's
// ratio to what the hash workers allow; free_failures is the server's per
// address (the checks one address may have in progress).
struct LoginStormParams {
  int displays = 1000;
  int login_threads = 64;
  double check_seconds = 0;
  int free_failures = 10;
};
Run login_storm_run(const Context& ctx, const LoginStormParams& params);
// The web side (ctx.http_port): GET /api/orders at `clients` kept-alive
// clients for `seconds`, on a board the caller filled with fill_board
// (open_orders names it in the run).
Run http_get_orders_run(const Context& ctx, int open_orders, int clients, double seconds);
// Adds open_orders small orders over a TCP updater; false (and failure
// set) when the server refused one.
bool fill_board(const Context& ctx, int open_orders, std::string& failure);
// `connections` idle kept-alive connections, then `streams` idle event
// streams, held at once: the server's memory per connection and per
// stream (needs ctx.server_pid).
Run http_idle_run(const Context& ctx, int connections, int streams);
// A legitimate GET's latency quiet and during each attack on the web side
// (from other loopback addresses), and the server's peak memory meanwhile.
std::vector<Run> attack_http_runs(const Context& ctx, double seconds);

// A random marker for the orders of one run.
std::string run_marker(std::uint32_t seed);

// Hostile and broken peers from `source` while a legitimate updater works
// from the endpoint's address: `idle` sockets that never log in, `guessers`
// loops of wrong passwords, then `stalled` displays that never read during
// a burst of `burst_orders` large orders. The legitimate login and round
// trip and the server's peak memory, each against its quiet value of the
// same run.
struct AttackParams {
  int idle = 19000;
  int guessers = 64;
  int stalled = 20;
  int burst_orders = 4000;
  std::string source = "127.0.0.2";
  std::size_t display_buffer = 32u * 1024 * 1024;  // the server's setting, for the bound
};
Run attack_run(const Context& ctx, const AttackParams& params);

// The soak: loadgen starts server_binary itself (with the credential file,
// a database in dir and, with nats_url, the bridge), on ctx.endpoint's port
// and http_port, and drives it for `seconds` with `updaters` TCP updaters
// and `writers` HTTP writers at `rate` requests per second together,
// `displays` TCP displays and `streams` event streams; at kill_at (0: the
// middle) it kills the server with SIGKILL and starts it again. At the end
// every feed's board must equal the table and the bucket, every
// acknowledged change must be in the store, the server's memory, threads
// and descriptors must be flat in each life after `warmup` seconds; they
// are printed every report_every seconds. Adds one run and the trends'
// targets.
struct SoakParams {
  std::string server_binary;
  std::string credentials_file;
  std::string dir;
  std::string http_port;
  std::string nats_url;
  double seconds = 60;
  double kill_at = 0;
  int updaters = 4;
  int writers = 2;
  int displays = 20;
  int streams = 20;
  double rate = 100;
  double amend_share = 0.2;
  double report_every = 30;
  double warmup = 10;
};
void soak_run(const Context& ctx, const SoakParams& params, Report& report);
