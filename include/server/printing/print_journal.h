#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/timestamp.h"
#include "store/sqlite.h"

// What a printer is asked to print.
enum class JobKind { TICKET, REPRINT, VOID, RECALL };
// "ticket", "reprint", "void", "recall": the kind in the store and the log.
const char* job_kind_name(JobKind kind);

// One ticket (all its copies) for one printer. A plain value; shared
// read-only once queued.
struct PrintJob {
  std::uint64_t id = 0;  // 1, 2, 3, ... across every printer, in the order queued
  std::string printer;
  int order_id = 0;
  JobKind kind = JobKind::TICKET;
  Timestamp queued_at = kNotReached;
  std::string bytes;  // what the printer gets (ESC/POS)
};

// The tickets still waiting for their printers, kept in the order store's
// database (its print_jobs table) so that they survive a restart. It has
// a connection of its own and its writes never join the store's commits:
// each write is one small transaction that waits for no flush to disk
// (synchronous=NORMAL in the write-ahead log: it survives the process,
// not a power cut) and runs no checkpoint, so the store's commits wait for
// it at most that long. Each takes the store's write turn
// (OrderStore::write_turn) for its transaction, so that neither writer
// meets the other's lock and sleeps in SQLite's busy wait. Used by one
// thread (the print queue's); not thread-safe.
class PrintJournal {
 public:
  // Opens the database at path, which OrderStore has already opened and
  // brought up to date; write_turn is that store's (it must outlive the
  // journal). Throws Sqlite::Error.
  PrintJournal(const std::string& path, std::mutex& write_turn);
  ~PrintJournal();
  PrintJournal(const PrintJournal&) = delete;
  PrintJournal& operator=(const PrintJournal&) = delete;

  // Every stored job, oldest first; a kind it does not know is read as a
  // ticket. Throws Sqlite::Error.
  std::vector<PrintJob> load();
  // In one transaction: added stored, the jobs with the ids in removed
  // gone. Throws Sqlite::Error (and nothing of it is stored).
  void write(const std::vector<std::shared_ptr<const PrintJob>>& added,
             const std::vector<std::uint64_t>& removed);

 private:
  struct Statements;
  std::mutex& write_turn_;
  Sqlite::Connection db_;
  std::unique_ptr<Statements> statements_;
};
