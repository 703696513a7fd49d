/*
 * Keeps events in a temporary SQLite file as a queue ordered by sequence: append stores a batch,
 * take removes the oldest and hands them over. The constructor replaces any file left at the path,
 * so events never carry over from an earlier run. Both calls work in one transaction and adjust
 * held only after its commit, so a failed call leaves the count alone.
 */
#include "store/event_spill.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A fresh, empty file only the owner may read: an empty file is an empty
// database to SQLite.
const std::string& fresh_file(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The connection is opened without SQLITE_OPEN_CREATE, so the file must exist by then.
  if (fd < 0) throw Sqlite::Error(path + ": " + std::strerror(errno), SQLITE_CANTOPEN);
  ::close(fd);
  return path;
}

// Called in the initializer of begin: insert, oldest and remove_through name nats_spill, which
// must exist before they are prepared.
Sqlite::Connection& prepared(Sqlite::Connection& db) {
  // A rollback needs a journal, but it may live in memory: a file ruined by a crash is replaced at
  // the next start.
  db.exec("PRAGMA journal_mode = MEMORY");
  db.exec("PRAGMA synchronous = OFF");
  db.exec(
      "CREATE TABLE nats_spill ("
      "  sequence INTEGER PRIMARY KEY,"
      "  event    TEXT NOT NULL,"
      "  body     TEXT NOT NULL)");
  return db;
}

// Runs work in one transaction; on a failure it is rolled back and the
// error passed on.
template <typename Work>
void in_transaction(Sqlite::Statement& begin, Sqlite::Statement& commit,
                    Sqlite::Statement& rollback, Work work) {
  begin.run();
  try {
    work();
    // Inside the try, so a failed commit is rolled back as well.
    commit.run();
  } catch (const Sqlite::Error&) {
    try {
      rollback.run();
    } catch (const Sqlite::Error&) {
      // SQLite may have rolled back by itself already.
    }
    throw;
  }
}

}  // namespace

std::string EventSpill::path_beside(const std::string& database_path) {
  return database_path + "-nats-spill";
}

EventSpill::EventSpill(const std::string& path_)
    : path(path_),
      db(fresh_file(path), SQLITE_OPEN_READWRITE),
      begin(prepared(db).prepare("BEGIN IMMEDIATE")),
      commit(db.prepare("COMMIT")),
      rollback(db.prepare("ROLLBACK")),
      insert(db.prepare("INSERT INTO nats_spill (sequence, event, body) VALUES (?1, ?2, ?3)")),
      oldest(db.prepare("SELECT sequence, event, body FROM nats_spill ORDER BY sequence LIMIT ?1")),
      remove_through(db.prepare("DELETE FROM nats_spill WHERE sequence <= ?1")) {}

EventSpill::~EventSpill() {
  ::unlink(path.c_str());
}

void EventSpill::append(const std::vector<SpilledEvent>& events) {
  in_transaction(begin, commit, rollback, [&] {
    for (const SpilledEvent& event : events) {
      insert.bind(1, static_cast<std::int64_t>(event.sequence))
          .bind(2, event.name)
          .bind(3, event.body)
          .run();
    }
  });
  held += events.size();
}

void EventSpill::take(std::size_t max, std::vector<SpilledEvent>& out) {
  // Collected apart from out, so a failed transaction adds nothing to the caller's list.
  std::vector<SpilledEvent> taken;
  in_transaction(begin, commit, rollback, [&] {
    oldest.bind(1, static_cast<std::int64_t>(max));
    try {
      while (oldest.step()) {
        taken.push_back(SpilledEvent{static_cast<std::uint64_t>(oldest.column_int(0)),
                                     oldest.column_text(1), oldest.column_text(2)});
      }
    } catch (...) {
      // SQLite refuses to bind a statement that was stepped and not reset, so the next take
      // depends on this.
      oldest.reset();
      throw;
    }
    oldest.reset();
    if (taken.empty()) return;
    // With 5, 8 and 9 stored and max 2, this takes 5 and 8, deletes up to 8 and leaves 9.
    remove_through.bind(1, static_cast<std::int64_t>(taken.back().sequence)).run();
  });
  held -= std::min(held, taken.size());
  for (auto& event : taken) out.push_back(std::move(event));
}
