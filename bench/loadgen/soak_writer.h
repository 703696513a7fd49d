#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "soak_ledger.h"
#include "stats.h"

// The writers of a soak: TCP updaters and HTTP writers (a point-of-sale's
// POSTs, with notes, stations and details, and some corrections, recalls
// and voids), each on its own thread at a steady rate, each keeping the
// Ledger of what the server acknowledged. Through a kill and a restart of
// the server they reconnect by themselves; an order whose answer was lost
// is left alone from then on.

// Lets the main thread hold every writer between two requests (to compare
// the boards with the table while nothing changes). Thread-safe.
class PauseGate {
 public:
  void pause();
  void resume();
  // On a writer: waits while paused or until stop is set.
  void wait_while_paused(const std::atomic<bool>& stop);
  // On the main thread: waits until `writers` writers wait, at most
  // timeout_seconds; false when they did not.
  bool wait_paused(std::size_t writers, double timeout_seconds);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool paused_ = false;
  std::size_t waiting_ = 0;
};

// What the writers share with the main thread.
struct SoakControl {
  Endpoint endpoint;      // the server's TCP side (host, port, credentials)
  std::string http_port;  // its HTTP side
  std::atomic<bool> stop{false};
  // Kills begun and done: a connection made while kills_done was k and
  // lost once kills_begun is above k was lost to the kill, not a fault.
  std::atomic<int> kills_begun{0};
  std::atomic<int> kills_done{0};
  PauseGate gate;
};

struct WriterParams {
  enum class Transport { kTcp, kHttp };
  Transport transport = Transport::kTcp;
  int index = 0;
  std::uint32_t seed = 1;
  std::string marker;
  double rate = 10;  // requests per second
  // HTTP only: the share of orders given one amendment (a correction, a
  // recall after the delivery, or a void, in equal parts), and of orders
  // given a point-of-sale's fields.
  double amend_share = 0.2;
  double details_share = 0.5;
  double reconnect_seconds = 30;  // to get back after a kill, then a fault
};

struct WriterResult {
  Ledger ledger;
  Samples round_trips;  // of acknowledged requests
  long requests = 0;
  long acknowledged = 0;
  long refused = 0;
  long corrections = 0, recalls = 0, voids = 0;  // acknowledged
  long reconnects = 0;
  long lost_to_kill = 0;  // requests whose answer the kill took
  // Faults: refusals, connections lost but not to a kill, a reconnect
  // that did not succeed in time (the first few, in words).
  std::vector<std::string> faults;
  long fault_count = 0;
};

// Runs one writer until control.stop; never throws.
void run_writer(SoakControl& control, const WriterParams& params, WriterResult& result);
