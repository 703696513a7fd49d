/*
 * Runs one thread for one printer, which takes jobs off a queue and sends them over a connection
 * opened anew for each visit. Callers on other threads add jobs, change the entry or read the
 * state; what they share with the thread is guarded by mutex_, while wake_ ends the thread's wait
 * and stop_event_ is handed to its link. A job stays at the queue's front until the printer has
 * taken it, so one that fails is sent again on a later visit. start() comes first, and stop() ends
 * and joins the thread.
 */
#include "printing/printer_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "server/diagnostic.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{1000};

std::string jobs_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " job" : " jobs") + " waiting";
}

}  // namespace

// Doubles the pause up to limit; a previous pause of 0 means the last visit went well. With a
// limit of 30000 ms, failures in a row wait 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
milliseconds next_retry_pause(milliseconds previous, milliseconds limit) {
  if (previous.count() == 0) return std::min(kFirstPause, limit);
  return std::min(previous * 2, limit);
}

PrinterWorker::PrinterWorker(PrinterEntry entry, const PrintSettings& settings, DoneHandler on_done)
    : name_(entry.name),
      settings_(settings),
      on_done_(std::move(on_done)),
      stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      retry_at_(Clock::now()) {
  state_.entry = std::move(entry);
}

// A std::thread destroyed while joinable would end the program, so stop() joins it first.
PrinterWorker::~PrinterWorker() { stop(); }

void PrinterWorker::start() { thread_ = std::thread([this] { run(); }); }

// A second call does no harm, since the thread is no longer joinable. It must not come from the
// worker's own thread, which would then join itself.
void PrinterWorker::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (stop_event_.valid()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_event_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void PrinterWorker::set_entry(PrinterEntry entry) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // An unchanged entry leaves a failing printer's pause as it is. A changed one ends the pause,
    // so a waiting thread tries the new entry at once.
    if (entry == state_.entry) return;
    state_.entry = std::move(entry);
    failing_ = false;
    retry_at_ = Clock::now();
  }
  wake_.notify_all();
}

PrinterEntry PrinterWorker::entry() {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_.entry;
}

std::vector<std::uint64_t> PrinterWorker::enqueue(std::shared_ptr<const PrintJob> job) {
  std::vector<std::uint64_t> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(std::move(job));
    while (queue_.size() > settings_.queue_limit) {
      // The job being sent stays: the printer may be printing it now.
      auto oldest = queue_.begin();
      // With a limit of 1 and a job in flight, the job just added is itself the one dropped.
      if ((*oldest)->id == in_flight_) ++oldest;
      const PrintJob& gone = **oldest;
      write_log_line("Printer " + name_ + ": queue full (" +
                     std::to_string(settings_.queue_limit) + " jobs), dropped the " +
                     job_kind_name(gone.kind) + " of order " + std::to_string(gone.order_id));
      dropped.push_back(gone.id);
      queue_.erase(oldest);
      ++state_.dropped;
    }
  }
  wake_.notify_all();
  return dropped;
}

// The job being sent is among the ids, and on_done_ still reports it if the printer takes it.
std::vector<std::uint64_t> PrinterWorker::drain() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& job : queue_) ids.push_back(job->id);
  queue_.clear();
  return ids;
}

PrinterState PrinterWorker::state() {
  std::lock_guard<std::mutex> guard(mutex_);
  PrinterState state = state_;
  state.waiting = queue_.size();
  return state;
}

void PrinterWorker::run() {
  PrinterLink link(settings_.timeout, stop_event_.get());
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // New jobs do not cut short the pause of a failing printer; only its end, stop() or a
      // changed entry does. The deadline is passed by reference, so the wait sees it when
      // set_entry() moves it.
      wake_.wait_until(lock, retry_at_,
                       [this] { return stopping_ || (!failing_ && !queue_.empty()); });
      if (stopping_) return;
    }
    const bool ok = visit(link);
    link.close();
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    failing_ = !ok;
    pause_ = ok ? milliseconds(0) : next_retry_pause(pause_, settings_.retry_limit);
    // An idle printer that is well is checked again after the longest pause.
    retry_at_ = Clock::now() + (ok ? settings_.retry_limit : pause_);
  }
}

// Returns true once the queue is empty and the printer ready. The exchange of no bytes fetches the
// status before any job is risked.
bool PrinterWorker::visit(PrinterLink& link) {
  const PrinterEntry entry = this->entry();
  PrinterLink::Outcome outcome = link.connect(entry.host, entry.port);
  if (outcome.ok()) outcome = link.exchange(std::string());
  while (outcome.ok() && outcome.status.ready()) {
    set_condition(PrinterState::Condition::ONLINE, "");
    const std::shared_ptr<const PrintJob> job = next_job();
    if (!job) return true;
    outcome = link.exchange(job->bytes);
    // A job counts as printed even when the status that came with it is not ready; that only keeps
    // the next one back.
    if (outcome.ok()) took(job);
  }
  {
    // After a failed exchange the job is still marked as in flight, which would go on shielding it
    // from enqueue()'s limit.
    std::lock_guard<std::mutex> guard(mutex_);
    in_flight_ = 0;
  }
  if (outcome.fault == PrinterLink::Fault::STOPPED) return false;
  if (outcome.ok()) {
    not_ready(outcome.status);
  } else {
    set_condition(PrinterState::Condition::OFFLINE, outcome.reason);
  }
  return false;
}

std::shared_ptr<const PrintJob> PrinterWorker::next_job() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_ || queue_.empty()) {
    in_flight_ = 0;
    return nullptr;
  }
  in_flight_ = queue_.front()->id;
  return queue_.front();
}

void PrinterWorker::took(const std::shared_ptr<const PrintJob>& job) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Dropped meanwhile it cannot be (it was in flight), but a reload that
    // removed the printer may have drained the queue.
    if (!queue_.empty() && queue_.front()->id == job->id) queue_.pop_front();
    in_flight_ = 0;
    ++state_.printed;
  }
  // Called without the lock, so a handler may call enqueue() or state() without a deadlock.
  on_done_(job->id);
}

void PrinterWorker::not_ready(const EscPos::PrinterStatus& status) {
  if (status.paper_end) {
    set_condition(PrinterState::Condition::PAPER_OUT, "paper end");
  } else if (status.cover_open) {
    set_condition(PrinterState::Condition::OFFLINE, "cover open");
  } else if (status.error) {
    set_condition(PrinterState::Condition::OFFLINE, "printer error");
  } else {
    set_condition(PrinterState::Condition::OFFLINE, "printer offline");
  }
}

void PrinterWorker::set_condition(PrinterState::Condition condition, const std::string& reason) {
  std::string line;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool changed = condition != state_.condition;
    state_.reason = reason;
    // A new reason under the same condition is stored but neither logged nor given a new time:
    // "cover open" turning into "printer error" stays one OFFLINE spell.
    if (!changed) return;
    state_.condition = condition;
    state_.since = now_timestamp();
    line = "Printer " + name_ + " " + condition_name(condition) +
           (reason.empty() ? "" : ": " + reason) + "; " + jobs_text(queue_.size());
  }
  write_log_line(line);
}
