#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/order.h"
#include "model/timestamp.h"
#include "printing/print_journal.h"
#include "printing/printers_file.h"
#include "feed/subscriber.h"

class Server;
class PrinterWorker;

// What one printer is doing, as /api/printers, /healthz and the kitchen
// page show it. A plain value.
struct PrinterState {
  enum class Condition {
    UNKNOWN,    // not reached yet since the start or its reload
    ONLINE,     // answered its last status query ready to print
    OFFLINE,    // unreachable, silent, or not ready (cover open, an error)
    PAPER_OUT,  // answered, but has no paper
  };
  PrinterEntry entry;
  Condition condition = Condition::UNKNOWN;
  Timestamp since = kNotReached;  // when the condition began
  std::string reason;             // why it is offline or out of paper; "" otherwise
  std::size_t waiting = 0;        // jobs queued and not yet taken by the printer
  std::uint64_t printed = 0;      // jobs it took since the start
  std::uint64_t dropped = 0;      // jobs dropped for a full queue since the start
};

// "2 printers (grill, fryer)", for the log.
std::string printers_text(const PrintersFile& printers);

// "unknown", "online", "offline", "paper out".
const char* condition_name(PrinterState::Condition condition);

// Kitchen tickets on the printers of the printers file. As a Subscriber of
// the registry's feed it gets each change once it is committed and
// answered, and only keeps those that print (a new order, a recall, a
// void) in its inbox, under the fan-out's lock; its own print thread turns them
// into one job per printer whose stations the order has and queues them,
// and stores (with a journal) those that are still waiting after the
// settings' store_after, so that a printer that takes its tickets at once
// costs the database nothing; each printer has a thread of its own that
// sends its queue in order, one job at a time, each followed by a status
// query, and takes a job off its queue only once the printer answered
// after it. A printer that fails is tried again after a pause that doubles
// up to the settings' retry limit. So no printer, however slow or dead,
// holds up the registry, a reply or another printer.
//
// Thread-safe: every public call may come from any thread.
class PrintService : public Subscriber {
 public:
  // Jobs left in journal (a previous run's) go back on their printers'
  // queues in their order; those of printers no longer in printers are
  // dropped with a log line. journal may be null (jobs in memory only).
  // Throws Sqlite::Error when the journal cannot be read.
  PrintService(const PrintSettings& settings, const PrintersFile& printers,
               std::unique_ptr<PrintJournal> journal);
  // stop(), then everything is freed.
  ~PrintService() override;
  PrintService(const PrintService&) = delete;
  PrintService& operator=(const PrintService&) = delete;

  // Starts the threads and subscribes to server's feed; server must
  // outlive the service or stop() must come first. Call once.
  void start(Server& server);
  // Unsubscribes, ends every thread (a printer in the middle of a job
  // is cut off; the job stays queued) and stores what was printed.
  // Idempotent.
  void stop();

  // The printers from now on (SIGHUP): a printer kept by name keeps its
  // queue (its jobs as they were made), a removed one's jobs are dropped, a
  // new one starts empty. Returns the summary for the log line, e.g. "2
  // printers (grill, fryer), 1 removed with 3 jobs dropped".
  std::string replace_printers(const PrintersFile& printers);

  // What reprint did.
  enum class ReprintOutcome { QUEUED, UNKNOWN_PRINTER, NO_PRINTER_FOR_ITEMS };
  struct Reprint {
    ReprintOutcome outcome = ReprintOutcome::QUEUED;
    std::vector<std::string> printers;  // where it was queued
  };
  // Queues the ticket of order again (marked REPRINT) on printer, or on
  // every printer that prints one of its items' stations when printer is
  // nullopt. A named printer prints the items of its stations, or every
  // item when none is for it.
  Reprint reprint(const Order& order, const std::optional<std::string>& printer);

  // Every printer's state, in the file's order.
  std::vector<PrinterState> states();
  // One line for /healthz: "grill online; fryer offline for 31 s
  // (connect: Connection refused), 3 waiting".
  std::string health_note();

  std::shared_ptr<Wakeable> on_board(const std::shared_ptr<const Board>& board) override;
  std::shared_ptr<Wakeable> on_change(const Change& change) override;

 private:
  // What the print thread makes jobs from.
  enum class Action {
    REMEMBER,  // an open order at the start: its stations, for a void later
    NEW_ORDER,
    RECALL,
    VOID,
    FORGET,   // delivered: its stations are no longer needed
    REPRINT,
  };
  struct Request {
    Action action = Action::NEW_ORDER;
    std::shared_ptr<const Order> order;  // with REMEMBER, NEW_ORDER, RECALL, REPRINT
    int order_id = 0;
    std::string reason;                  // a void's
    Timestamp at = kNotReached;
    std::vector<std::string> printers;   // a reprint's
  };

  // How long the print thread dozes after a turn before it sleeps: what a
  // ticket may wait more in a rush (nothing on paper).
  static constexpr int kDozeMs = 10;

  void run_print_thread();
  // The jobs of request, one per printer it concerns. print_mutex held.
  std::vector<std::shared_ptr<const PrintJob>> jobs_for(const Request& request);
  // Queues added on their printers; the ids of those that did not stay
  // (no such printer now, or dropped for a full queue).
  std::vector<std::uint64_t> queue(const std::vector<std::shared_ptr<const PrintJob>>& added);
  // The journal's side of one turn of the print thread: added wait to be
  // stored, finished (taken, dropped) are forgotten or removed, and what
  // waited past store_after (everything, when stopping) is stored.
  void keep(const std::vector<std::shared_ptr<const PrintJob>>& added,
            const std::vector<std::uint64_t>& finished, bool stopping);
  // When the oldest job not yet stored is due to be.
  std::optional<std::chrono::steady_clock::time_point> next_store() const;
  // One transaction of the journal, if there is one and it has not failed
  // (after a failure, one line says so and jobs live in memory only).
  void write_journal(const std::vector<std::shared_ptr<const PrintJob>>& added,
                     const std::vector<std::uint64_t>& removed);
  std::shared_ptr<PrinterWorker> worker_named(const std::string& name);
  // Appends to the inbox; true when the print thread sleeps and is to be
  // woken (once: later posts return false until it sleeps again).
  bool post(Request request);
  // The print thread's wait for its next turn: first a doze of
  // kDozeMs in which posts wake nobody (a rush's orders are taken a
  // batch at a time, and the replies' threads make no system call for
  // them), then, with nothing to do, a sleep until woken. inbox_mutex_
  // held (by lock).
  void wait_for_work(std::unique_lock<std::mutex>& lock);
  // What the fan-out wakes after its lock: the print thread.
  class InboxWaker;
  // A printer took a job (from its thread): the journal forgets it.
  void job_done(std::uint64_t id);

  const PrintSettings settings_;
  Server* server_ = nullptr;

  // Guards the workers and next_job_id_ (the print thread and callers).
  std::mutex workers_mutex_;
  std::vector<std::shared_ptr<PrinterWorker>> workers_;  // in the file's order
  std::uint64_t next_job_id_ = 1;

  // Guards the inbox and the done ids (the registry's lock may be held
  // when it is taken: it is the last lock of any chain).
  std::mutex inbox_mutex_;
  std::condition_variable inbox_ready_;
  std::vector<Request> inbox_;
  std::vector<std::uint64_t> done_;
  bool stopping_ = false;
  bool asleep_ = false;  // the print thread waits to be woken (past its doze)
  std::shared_ptr<InboxWaker> waker_;

  // The print thread's own: the stations of every open order (for a
  // void's ticket) and the journal, with the jobs queued and not yet in it
  // (by id, so oldest first, with when they are due to be stored) and the
  // ids of those in it.
  struct Unstored {
    std::shared_ptr<const PrintJob> job;
    std::chrono::steady_clock::time_point store_at;
  };
  std::map<int, std::set<std::string>> open_stations_;
  std::unique_ptr<PrintJournal> journal_;
  bool journal_failed_ = false;
  std::map<std::uint64_t, Unstored> unstored_;
  std::set<std::uint64_t> stored_;

  std::once_flag stop_once_;
  std::thread print_thread_;
};
