/*
 * Stores print jobs in a SQLite table so that they outlast a restart. load reads back what is
 * there; write adds and deletes rows in one transaction, through statements prepared once. The
 * mutex passed in is held for the whole transaction, so writers that share it take turns before
 * they reach the database lock.
 */
#include "printing/print_journal.h"

#include <sqlite3.h>

namespace {

// As long as the store waits for a reader; a print-queue write is a few
// rows, so the store's commit is what it waits for here.
constexpr int kBusyTimeoutMs = 5000;

// Reverses job_kind_name, and the two must change together: a name unknown here loads as TICKET.
JobKind kind_from_name(const std::string& name) {
  if (name == "reprint") return JobKind::REPRINT;
  if (name == "void") return JobKind::VOID;
  if (name == "recall") return JobKind::RECALL;
  return JobKind::TICKET;
}

}  // namespace

const char* job_kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::TICKET: return "ticket";
    case JobKind::REPRINT: return "reprint";
    case JobKind::VOID: return "void";
    case JobKind::RECALL: return "recall";
  }
  return "ticket";
}

struct PrintJournal::Statements {
  explicit Statements(Sqlite::Connection& db)
      : begin(db.prepare("BEGIN IMMEDIATE")),
        commit(db.prepare("COMMIT")),
        rollback(db.prepare("ROLLBACK")),
        insert(db.prepare("INSERT INTO print_jobs (job_id, printer, order_id, kind, queued_at, "
                          "bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
        remove(db.prepare("DELETE FROM print_jobs WHERE job_id = ?1")) {}
  Sqlite::Statement begin, commit, rollback, insert, remove;
};

PrintJournal::PrintJournal(const std::string& path, std::mutex& write_turn)
    : write_turn_(write_turn),
      db_(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) {
  // Set first, so that the statements after it already wait for a lock instead of failing at once.
  db_.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs));
  // The store set the write-ahead log; these are this connection's own.
  db_.exec("PRAGMA synchronous = NORMAL");
  // Keeps a commit on this connection from starting a checkpoint and bearing its cost.
  db_.exec("PRAGMA wal_autocheckpoint = 0");
  statements_ = std::make_unique<Statements>(db_);
}

// Defined here because destroying statements_ needs the complete Statements type.
PrintJournal::~PrintJournal() = default;

std::vector<PrintJob> PrintJournal::load() {
  std::vector<PrintJob> jobs;
  // Lowest id first, so the jobs are queued again in the order of their ids.
  auto rows = db_.prepare(
      "SELECT job_id, printer, order_id, kind, queued_at, bytes FROM print_jobs ORDER BY job_id");
  while (rows.step()) {
    PrintJob job;
    job.id = static_cast<std::uint64_t>(rows.column_int(0));
    job.printer = rows.column_text(1);
    job.order_id = static_cast<int>(rows.column_int(2));
    job.kind = kind_from_name(rows.column_text(3));
    job.queued_at = rows.column_int(4);
    job.bytes = rows.column_blob(5);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

void PrintJournal::write(const std::vector<std::shared_ptr<const PrintJob>>& added,
                         const std::vector<std::uint64_t>& removed) {
  if (added.empty() && removed.empty()) return;
  Statements& s = *statements_;
  const std::lock_guard<std::mutex> turn(write_turn_);
  // Takes SQLite's write lock right away, so a database that stays busy fails here, before a row
  // is written. It stands outside the try because there is nothing to roll back yet.
  s.begin.run();
  try {
    for (const auto& job : added) {
      s.insert.bind(1, static_cast<std::int64_t>(job->id))
          .bind(2, job->printer)
          .bind(3, static_cast<std::int64_t>(job->order_id))
          .bind(4, std::string(job_kind_name(job->kind)))
          .bind(5, static_cast<std::int64_t>(job->queued_at))
          .bind_blob(6, job->bytes)
          .run();
    }
    for (std::uint64_t id : removed) s.remove.bind(1, static_cast<std::int64_t>(id)).run();
    s.commit.run();
  } catch (const Sqlite::Error&) {
    try {
      s.rollback.run();
    } catch (const Sqlite::Error&) {
      // Rolled back with the failure already; the first error is the one told.
    }
    throw;
  }
}
