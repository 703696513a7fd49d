#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/unique_fd.h"
#include "printing/print_journal.h"
#include "printing/print_service.h"
#include "printing/printer_link.h"

// The pause before the next try of a printer that failed: a second (or
// limit, when shorter) after the first failure, then twice the previous
// pause, at most limit. previous is zero after a success.
std::chrono::milliseconds next_retry_pause(std::chrono::milliseconds previous,
                                           std::chrono::milliseconds limit);

// One printer's queue and the thread that sends it (see PrintService):
// jobs in the order queued, one at a time, each with the status query that
// tells the printer took it. Thread-safe: every public call may come from
// any thread; the thread itself is the only one that talks to the printer.
class PrinterWorker {
 public:
  // Called on the worker's thread once the printer took a job.
  using DoneHandler = std::function<void(std::uint64_t job_id)>;

  PrinterWorker(PrinterEntry entry, const PrintSettings& settings, DoneHandler on_done);
  // stop().
  ~PrinterWorker();
  PrinterWorker(const PrinterWorker&) = delete;
  PrinterWorker& operator=(const PrinterWorker&) = delete;

  // Starts the thread, which checks the printer at once. Call once.
  void start();
  // Ends the thread, cutting off a job in progress (it stays queued).
  // Idempotent.
  void stop();

  const std::string& name() const { return name_; }
  // The printer as the file says now; a change of address, width or code
  // page applies from the next try (which comes at once), jobs already
  // queued keep their bytes.
  void set_entry(PrinterEntry entry);
  PrinterEntry entry();

  // Queues job last. When that makes more than the settings' queue limit,
  // the oldest jobs that the printer is not being sent are dropped, each
  // with a log line; their ids are returned.
  std::vector<std::uint64_t> enqueue(std::shared_ptr<const PrintJob> job);
  // Empties the queue; the ids of what it held. For a printer removed.
  std::vector<std::uint64_t> drain();

  PrinterState state();

 private:
  void run();
  // One visit: connect, check, send what is queued. False when it failed
  // (the state says why).
  bool visit(PrinterLink& link);
  // The next job to send, or nullptr; marks it in flight.
  std::shared_ptr<const PrintJob> next_job();
  // The printer took the job in flight: off the queue.
  void took(const std::shared_ptr<const PrintJob>& job);
  // Sets the condition (and a log line when it changed).
  void set_condition(PrinterState::Condition condition, const std::string& reason);
  // The condition a status answer that is not ready gives, with its reason.
  void not_ready(const EscPos::PrinterStatus& status);

  const std::string name_;
  const PrintSettings settings_;
  const DoneHandler on_done_;
  // Readable once stop() began: ends the printer thread's waits on the
  // network.
  UniqueFd stop_event_;

  std::mutex mutex_;
  std::condition_variable wake_;
  PrinterState state_;
  std::deque<std::shared_ptr<const PrintJob>> queue_;
  std::uint64_t in_flight_ = 0;  // the id of the job being sent, 0 for none
  bool stopping_ = false;
  bool failing_ = false;  // the last visit failed: wait for retry_at even with jobs
  std::chrono::steady_clock::time_point retry_at_;
  std::chrono::milliseconds pause_{0};
  std::thread thread_;
};
