/*
 * Turns board changes and reprint requests into print jobs and hands them to one worker per
 * printer. The callbacks put a Request in the inbox; the print thread empties it, builds the
 * tickets, queues them at the workers and then records in the journal those still waiting after a
 * delay. Finished ids come back through job_done and take the rows out again. workers_mutex_
 * guards the worker list and next_job_id_; inbox_mutex_ guards the inbox, done_, stopping_ and
 * asleep_. The maps of stored and unstored jobs and open_stations_ belong to the print thread once
 * it runs.
 */
#include "printing/print_service.h"

#include <algorithm>

#include "printing/printer_worker.h"
#include "printing/ticket.h"
#include "server/diagnostic.h"
#include "server/server.h"
#include "store/sqlite.h"

namespace {

std::string count_text(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string names_text(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::set<std::string> stations_of(const Order& order) {
  std::set<std::string> stations;
  for (const auto& item : order.get_items()) stations.insert(item->get_station());
  return stations;
}

bool prints_any(const PrinterEntry& printer, const std::set<std::string>& stations) {
  return std::any_of(stations.begin(), stations.end(),
                     [&](const std::string& station) { return printer.prints_station(station); });
}

}  // namespace

std::string printers_text(const PrintersFile& printers) {
  std::vector<std::string> names;
  for (const PrinterEntry& entry : printers.printers) names.push_back(entry.name);
  return count_text(names.size(), "printer", "printers") +
         (names.empty() ? "" : " (" + names_text(names) + ")");
}

// on_board and on_change hand this back instead of notifying the print thread themselves; wake
// also passes the call on along the chain.
class PrintService::InboxWaker : public Wakeable {
 public:
  explicit InboxWaker(std::condition_variable& ready) : ready_(ready) {}
  void wake(WakeChain next) override {
    ready_.notify_one();
    next.pass_on();
  }

 private:
  std::condition_variable& ready_;
};

const char* condition_name(PrinterState::Condition condition) {
  switch (condition) {
    case PrinterState::Condition::UNKNOWN: return "unknown";
    case PrinterState::Condition::ONLINE: return "online";
    case PrinterState::Condition::OFFLINE: return "offline";
    case PrinterState::Condition::PAPER_OUT: return "paper out";
  }
  return "unknown";
}

PrintService::PrintService(const PrintSettings& settings, const PrintersFile& printers,
                           std::unique_ptr<PrintJournal> journal)
    : settings_(settings),
      waker_(std::make_shared<InboxWaker>(inbox_ready_)),
      journal_(std::move(journal)) {
  for (const PrinterEntry& entry : printers.printers) {
    // The callback holds a plain pointer to this service, so the workers have to be stopped before
    // it is destroyed; stop() does that.
    workers_.push_back(std::make_shared<PrinterWorker>(entry, settings_,
                                                       [this](std::uint64_t id) { job_done(id); }));
  }
  if (!journal_) return;
  std::vector<std::uint64_t> orphans;
  std::map<std::string, std::size_t> restored;
  for (PrintJob& stored : journal_->load()) {
    // New ids start above the stored ones: rows 4 and 9 make the next id at least 10. This comes
    // before the printer is looked up, so that the ids of orphans count too.
    next_job_id_ = std::max(next_job_id_, stored.id + 1);
    const auto worker = worker_named(stored.printer);
    if (!worker) {
      orphans.push_back(stored.id);
      continue;
    }
    ++restored[stored.printer];
    stored_.insert(stored.id);
    for (std::uint64_t id : worker->enqueue(std::make_shared<const PrintJob>(std::move(stored)))) {
      orphans.push_back(id);
      stored_.erase(id);
    }
  }
  for (const auto& [name, count] : restored) {
    write_log_line("Printer " + name + ": " + count_text(count, "job", "jobs") +
                   " from before the restart waiting");
  }
  if (!orphans.empty()) {
    write_log_line("Print queue: " + count_text(orphans.size(), "stored job", "stored jobs") +
                   " of printers no longer in the file (or past the queue limit) dropped");
    journal_->write({}, orphans);
  }
}

PrintService::~PrintService() { stop(); }

void PrintService::start(Server& server) {
  server_ = &server;
  print_thread_ = std::thread([this] { run_print_thread(); });
  for (const auto& worker : workers_) worker->start();
  // Last, so that the first change finds the print thread and the workers started.
  server.subscribe(this);
}

void PrintService::stop() {
  // call_once lets both an explicit stop and the destructor come here. The order matters: first
  // the changes end, then the workers, and stopping_ is set last, so that ids reported until then
  // are in done_ for the print thread's final round.
  std::call_once(stop_once_, [this] {
    if (server_ != nullptr) server_->unsubscribe(this);
    std::vector<std::shared_ptr<PrinterWorker>> workers;
    {
      // The workers are stopped from a copy of the list, because the print thread may need
      // workers_mutex_ in the meantime.
      std::lock_guard<std::mutex> guard(workers_mutex_);
      workers = workers_;
    }
    for (const auto& worker : workers) worker->stop();
    {
      std::lock_guard<std::mutex> guard(inbox_mutex_);
      stopping_ = true;
    }
    inbox_ready_.notify_all();
    if (print_thread_.joinable()) print_thread_.join();
  });
}

// Returns true when the print thread is in its long sleep and the caller has to see that it is
// woken. Clearing asleep_ gives that task to one caller: of three quick posts during a sleep, the
// first returns true and the others false.
bool PrintService::post(Request request) {
  std::lock_guard<std::mutex> guard(inbox_mutex_);
  inbox_.push_back(std::move(request));
  if (!asleep_) return false;
  asleep_ = false;
  return true;
}

void PrintService::job_done(std::uint64_t id) {
  // Without a table nothing is kept of a job once its printer has it.
  if (!journal_) return;
  {
    std::lock_guard<std::mutex> guard(inbox_mutex_);
    done_.push_back(id);
  }
  inbox_ready_.notify_one();
}

std::shared_ptr<Wakeable> PrintService::on_board(const std::shared_ptr<const Board>& board) {
  bool first = false;
  for (const auto& order : board->snapshot().orders) {
    Request request;
    // Prints nothing, but teaches the print thread the stations of orders already on the board, so
    // that a later void finds its printers.
    request.action = Action::REMEMBER;
    request.order = order;
    request.order_id = order->get_order_id();
    // post stands on the left on purpose: the other way round, || would skip the remaining orders
    // once one had returned true.
    first = post(std::move(request)) || first;
  }
  return first ? waker_ : nullptr;
}

std::shared_ptr<Wakeable> PrintService::on_change(const Change& change) {
  const Message& message = *change.message;
  Request request;
  request.at = change.at;
  const Amendment* amendment = change.amendment.get();
  if (message.get_type() == MessageType::DISP_ORDER) {
    // A recalled order comes back as a DISP_ORDER of an order seen before.
    const bool recalled = amendment != nullptr && amendment->kind == Amendment::Kind::RECALL;
    request.action = recalled ? Action::RECALL : Action::NEW_ORDER;
    request.order = message.get_order();
    request.order_id = message.get_order()->get_order_id();
  } else if (message.get_type() == MessageType::DISP_ORDER_UPDATE &&
             message.get_order_status() == OrderStatus::DELIVERED) {
    // A void takes the order off the board as a delivery does.
    const bool voided = amendment != nullptr && amendment->kind == Amendment::Kind::VOID;
    request.action = voided ? Action::VOID : Action::FORGET;
    request.order_id = message.get_order_id();
    if (voided) request.reason = amendment->reason;
  } else {
    return nullptr;  // an item's or an order's step prints nothing
  }
  // A wake-up is on its way already while the inbox holds something.
  return post(std::move(request)) ? waker_ : nullptr;
}

// Does not lock. Callers hold workers_mutex_, except the constructor, which runs before the
// service's threads start.
std::shared_ptr<PrinterWorker> PrintService::worker_named(const std::string& name) {
  for (const auto& worker : workers_) {
    if (worker->name() == name) return worker;
  }
  return nullptr;
}

// Chooses the printers and leaves the request in the inbox, so it returns without waiting for the
// print. With no printer named, it takes those that print at least one station of the order.
PrintService::Reprint PrintService::reprint(const Order& order,
                                            const std::optional<std::string>& printer) {
  Reprint result;
  {
    std::lock_guard<std::mutex> guard(workers_mutex_);
    if (printer) {
      if (!worker_named(*printer)) {
        result.outcome = ReprintOutcome::UNKNOWN_PRINTER;
        return result;
      }
      result.printers.push_back(*printer);
    } else {
      const std::set<std::string> stations = stations_of(order);
      for (const auto& worker : workers_) {
        if (prints_any(worker->entry(), stations)) result.printers.push_back(worker->name());
      }
    }
  }
  if (result.printers.empty()) {
    result.outcome = ReprintOutcome::NO_PRINTER_FOR_ITEMS;
    return result;
  }
  Request request;
  request.action = Action::REPRINT;
  // A copy with items of its own, so the print thread is not affected by what the caller does to
  // the order afterwards.
  request.order = std::make_shared<const Order>(order);
  request.order_id = order.get_order_id();
  request.at = now_timestamp();
  request.printers = result.printers;
  post(std::move(request));
  // No waker goes back to the caller here, so the thread is notified directly, whatever post
  // returned.
  inbox_ready_.notify_one();
  return result;
}

std::vector<std::shared_ptr<const PrintJob>> PrintService::jobs_for(const Request& request) {
  std::vector<std::shared_ptr<const PrintJob>> jobs;
  const auto add = [&](const PrinterEntry& entry, JobKind kind, std::string bytes) {
    auto job = std::make_shared<PrintJob>();
    job->printer = entry.name;
    job->order_id = request.order_id;
    job->kind = kind;
    job->queued_at = now_timestamp();
    job->bytes = std::move(bytes);
    jobs.push_back(std::move(job));
  };
  // Copies, so that tickets are built without the lock and the reprint case can clear an entry's
  // stations without changing the worker's own.
  std::vector<PrinterEntry> entries;
  {
    std::lock_guard<std::mutex> guard(workers_mutex_);
    for (const auto& worker : workers_) entries.push_back(worker->entry());
  }
  for (PrinterEntry& entry : entries) {
    switch (request.action) {
      case Action::NEW_ORDER:
        if (auto bytes = order_ticket(*request.order, entry, TicketKind::NEW_ORDER)) {
          add(entry, JobKind::TICKET, std::move(*bytes));
        }
        break;
      case Action::REPRINT:
        if (std::find(request.printers.begin(), request.printers.end(), entry.name) ==
            request.printers.end()) {
          break;
        }
        // A printer named for the reprint prints every item.
        if (!prints_any(entry, stations_of(*request.order))) entry.stations.clear();
        if (auto bytes = order_ticket(*request.order, entry, TicketKind::REPRINT)) {
          add(entry, JobKind::REPRINT, std::move(*bytes));
        }
        break;
      case Action::RECALL:
        if (prints_any(entry, stations_of(*request.order))) {
          add(entry, JobKind::RECALL, recall_ticket(request.order_id, request.at, entry));
        }
        break;
      case Action::VOID: {
        // The request for a void carries no order, so its printers are found from the stations
        // remembered earlier. run_print_thread must therefore erase them after this call, not
        // before.
        const auto known = open_stations_.find(request.order_id);
        if (known != open_stations_.end() && prints_any(entry, known->second)) {
          add(entry, JobKind::VOID,
              void_ticket(request.order_id, request.reason, request.at, entry));
        }
        break;
      }
      case Action::REMEMBER:
      case Action::FORGET:
        break;
    }
  }
  std::lock_guard<std::mutex> guard(workers_mutex_);
  // The cast is allowed because add created the jobs as non-const, and they have not been handed
  // out yet. Ids rise in the order of the list, which keep relies on.
  for (auto& job : jobs) std::const_pointer_cast<PrintJob>(job)->id = next_job_id_++;
  return jobs;
}

void PrintService::run_print_thread() {
  while (true) {
    std::vector<Request> requests;
    std::vector<std::uint64_t> done;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(inbox_mutex_);
      wait_for_work(lock);
      // Taken under one lock together with the stopping flag, so the final round covers what was
      // posted before the stop. The work below runs without inbox_mutex_ and does not hold up the
      // callbacks.
      requests.swap(inbox_);
      done.swap(done_);
      stopping = stopping_;
    }
    std::vector<std::shared_ptr<const PrintJob>> added;
    for (const Request& request : requests) {
      for (auto& job : jobs_for(request)) added.push_back(std::move(job));
      if (request.order && (request.action == Action::REMEMBER ||
                            request.action == Action::NEW_ORDER ||
                            request.action == Action::RECALL)) {
        open_stations_[request.order_id] = stations_of(*request.order);
      } else if (request.action == Action::FORGET || request.action == Action::VOID) {
        open_stations_.erase(request.order_id);
      }
    }
    // Queued before they are stored, so printing does not wait for the database. Ids without a
    // printer, or given up by a queue, count as finished.
    std::vector<std::uint64_t> finished = queue(added);
    finished.insert(finished.end(), done.begin(), done.end());
    // Also when stopping: the tickets still waiting are stored and print
    // after the restart.
    keep(added, finished, stopping);
    if (stopping) return;
  }
}

// Waits in two stages. During the doze asleep_ stays false, so posts ask for no wake-up and are
// found at the latest when the doze ends; this saves notifications while changes come close
// together. After a quiet doze asleep_ is set, and the next post returns true. Either stage also
// ends when a job is due to be stored, even with an empty inbox.
void PrintService::wait_for_work(std::unique_lock<std::mutex>& lock) {
  const auto ready = [this] { return stopping_ || !inbox_.empty() || !done_.empty(); };
  using Clock = std::chrono::steady_clock;
  const auto due = next_store();
  const Clock::time_point doze_end = Clock::now() + std::chrono::milliseconds(kDozeMs);
  if (inbox_ready_.wait_until(lock, due ? std::min(*due, doze_end) : doze_end, ready)) return;
  if (due && Clock::now() >= *due) return;
  // Set under the same lock as the check of ready that just failed, so a post cannot slip in
  // between unnoticed.
  asleep_ = true;
  if (due) {
    inbox_ready_.wait_until(lock, *due, ready);
  } else {
    inbox_ready_.wait(lock, ready);
  }
  asleep_ = false;
}

std::vector<std::uint64_t> PrintService::queue(
    const std::vector<std::shared_ptr<const PrintJob>>& added) {
  std::vector<std::uint64_t> gone;
  // Queued under the workers' lock: a printer that a reload removes takes
  // no job once it has left the list (its queue is drained then).
  std::lock_guard<std::mutex> guard(workers_mutex_);
  for (const auto& job : added) {
    const auto worker = worker_named(job->printer);
    if (!worker) {
      gone.push_back(job->id);
      continue;
    }
    for (std::uint64_t id : worker->enqueue(job)) gone.push_back(id);
  }
  return gone;
}

void PrintService::keep(const std::vector<std::shared_ptr<const PrintJob>>& added,
                        const std::vector<std::uint64_t>& finished, bool stopping) {
  if (!journal_ || journal_failed_) return;
  const auto now = std::chrono::steady_clock::now();
  // The delay spares quickly printed jobs a write. Say store_after is 500 ms: a job finished after
  // 300 is erased from unstored_ and needs no delete. One finished after 800 has moved to stored_
  // by then, so the first erase below returns 0, the second returns 1, and its row is deleted.
  for (const auto& job : added) unstored_[job->id] = Unstored{job, now + settings_.store_after};
  // A job that finished before it was stored never reaches the table.
  std::vector<std::uint64_t> removed;
  for (std::uint64_t id : finished) {
    if (unstored_.erase(id) == 0 && stored_.erase(id) == 1) removed.push_back(id);
  }
  std::vector<std::shared_ptr<const PrintJob>> due;
  // Runs after the finished ids are taken out, so a job is not added and removed in the same
  // write. begin() has to be the job due first, which holds as ids and store times rise together.
  // When stopping, the delay no longer counts.
  while (!unstored_.empty() && (stopping || unstored_.begin()->second.store_at <= now)) {
    due.push_back(unstored_.begin()->second.job);
    stored_.insert(unstored_.begin()->first);
    unstored_.erase(unstored_.begin());
  }
  write_journal(due, removed);
}

std::optional<std::chrono::steady_clock::time_point> PrintService::next_store() const {
  if (unstored_.empty()) return std::nullopt;
  return unstored_.begin()->second.store_at;
}

void PrintService::write_journal(const std::vector<std::shared_ptr<const PrintJob>>& added,
                                 const std::vector<std::uint64_t>& removed) {
  if (!journal_ || journal_failed_) return;
  try {
    journal_->write(added, removed);
  } catch (const Sqlite::Error& e) {
    // Printing goes on without the table: a ticket is worth more than its
    // record.
    journal_failed_ = true;
    // Emptied so that next_store reports no due time. A job left here would come due without being
    // stored and keep the print thread from sleeping.
    unstored_.clear();
    stored_.clear();
    write_log_line(std::string("Error: print queue: cannot store jobs, from now on they wait "
                               "in memory only: ") +
                   e.what());
  }
}

// Matches workers by name, so a printer that stays keeps its worker and gets the new entry. Going
// from bar and grill to grill and bakery keeps grill, starts bakery and drains bar; if bar had
// three jobs, the text is "2 printers (grill, bakery), 1 removed with 3 jobs dropped".
std::string PrintService::replace_printers(const PrintersFile& printers) {
  std::vector<std::shared_ptr<PrinterWorker>> removed;
  std::vector<std::shared_ptr<PrinterWorker>> started;
  {
    std::lock_guard<std::mutex> guard(workers_mutex_);
    std::vector<std::shared_ptr<PrinterWorker>> next;
    for (const PrinterEntry& entry : printers.printers) {
      if (auto kept = worker_named(entry.name)) {
        kept->set_entry(entry);
        next.push_back(kept);
        continue;
      }
      auto fresh = std::make_shared<PrinterWorker>(entry, settings_,
                                                   [this](std::uint64_t id) { job_done(id); });
      started.push_back(fresh);
      next.push_back(std::move(fresh));
    }
    for (const auto& worker : workers_) {
      if (std::find(next.begin(), next.end(), worker) == next.end()) removed.push_back(worker);
    }
    workers_ = std::move(next);
  }
  for (const auto& worker : started) worker->start();
  std::size_t dropped_jobs = 0;
  for (const auto& worker : removed) {
    worker->stop();
    const std::vector<std::uint64_t> ids = worker->drain();
    dropped_jobs += ids.size();
    {
      std::lock_guard<std::mutex> guard(inbox_mutex_);
      // Reported as done, so that the print thread deletes the rows of dropped jobs and forgets
      // those not yet stored.
      done_.insert(done_.end(), ids.begin(), ids.end());
    }
    inbox_ready_.notify_one();
  }
  std::string text = printers_text(printers);
  if (!removed.empty()) {
    text += ", " + std::to_string(removed.size()) + " removed with " +
            count_text(dropped_jobs, "job", "jobs") + " dropped";
  }
  return text;
}

std::vector<PrinterState> PrintService::states() {
  std::vector<std::shared_ptr<PrinterWorker>> workers;
  {
    std::lock_guard<std::mutex> guard(workers_mutex_);
    workers = workers_;
  }
  std::vector<PrinterState> states;
  for (const auto& worker : workers) states.push_back(worker->state());
  return states;
}

std::string PrintService::health_note() {
  std::string note;
  const Timestamp now = now_timestamp();
  for (const PrinterState& state : states()) {
    std::string part = state.entry.name + " " + condition_name(state.condition);
    if (state.condition == PrinterState::Condition::OFFLINE ||
        state.condition == PrinterState::Condition::PAPER_OUT) {
      // The system clock can be set back, so a negative span counts as 0. The division drops the
      // rest: 12900 ms reads "for 12 s".
      part += " for " + std::to_string(std::max<Timestamp>(0, now - state.since) / 1000) + " s";
      if (!state.reason.empty()) part += " (" + state.reason + ")";
    }
    if (state.waiting > 0) part += ", " + std::to_string(state.waiting) + " waiting";
    note += (note.empty() ? "" : "; ") + part;
  }
  return note.empty() ? "no printers" : note;
}
