/*
 * Stores web sessions in the SQLite table web_sessions, with one thread doing the writing so that
 * callers don't wait for the disk. save, touch and remove only append a Write to queued_ under
 * mutex_; run takes the whole queue at once and write_batch commits it as one transaction. The
 * table is either in the order database, where commits take turns through a mutex shared with its
 * owner, or in a file of its own. load sees what is in the table, not what is still queued. flush
 * waits for the writes queued before it, and stop drains the queue and joins the thread.
 */
#include "store/session_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "server/diagnostic.h"

namespace {

// A sessions file says what it is, as the order database does.
constexpr std::int64_t kFileApplicationId = 0x4f425753;  // "OBWS"
constexpr std::int64_t kFileSchemaVersion = 1;
// A write waits this long for a commit of orders that holds the
// database's write lock.
constexpr int kBusyTimeoutMs = 5000;

// A new file only the owner may read, unless there is one: SQLite would
// make it as readable as the umask allows.
const std::string& private_file(const std::string& path) {
  // With O_EXCL an existing file fails with EEXIST and keeps its mode and content. The constructor
  // opens the path without SQLITE_OPEN_CREATE, so a new file has to exist before that.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw Sqlite::Error(path + ": " + std::strerror(errno), SQLITE_CANTOPEN);
  }
  return path;
}

// A sessions file's schema, made when the file is new; a file of anything
// else is refused.
void open_file_schema(Sqlite::Connection& db, const std::string& path) {
  const std::int64_t application = db.query_int("PRAGMA application_id");
  const std::int64_t version = db.query_int("PRAGMA user_version");
  // Both numbers are 0 in a new database, but also in one whose program never set them, so the
  // schema must be empty too. A foreign file with one table and 0, 0 falls through to the check
  // below and is refused.
  if (application == 0 && version == 0 && db.query_int("SELECT count(*) FROM sqlite_master") == 0) {
    // The table and both marks commit together: a crash halfway leaves the file empty, and the
    // next open takes it as new again.
    db.exec("BEGIN IMMEDIATE");
    db.exec(SessionStore::kTableSql);
    db.exec("PRAGMA application_id = " + std::to_string(kFileApplicationId));
    db.exec("PRAGMA user_version = " + std::to_string(kFileSchemaVersion));
    db.exec("COMMIT");
    return;
  }
  if (application != kFileApplicationId || version != kFileSchemaVersion) {
    throw Sqlite::Error(path + ": not a sessions file of this server", SQLITE_NOTADB);
  }
}

// Returns the db it was given, so that the constructor can call it in its initializer list ahead
// of the first prepare. The busy timeout is set first, so that the statements after it wait for a
// lock instead of failing at once.
Sqlite::Connection& configured(Sqlite::Connection& db, const std::string& path, bool own_file) {
  db.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs));
  if (own_file) {
    open_file_schema(db, path);
  } else {
    if (db.query_int("SELECT count(*) FROM sqlite_master WHERE name = 'web_sessions'") == 0) {
      throw Sqlite::Error(path + ": no table web_sessions (not opened by the order store)", SQLITE_ERROR);
    }
    // The order store's thread checkpoints the order database's log when
    // it suits its commits; a session commit must not run one instead.
    db.exec("PRAGMA wal_autocheckpoint = 0");
  }
  auto mode = db.prepare("PRAGMA journal_mode = WAL");
  if (!mode.step() || mode.column_text(0) != "wal") {
    throw Sqlite::Error(path + ": cannot use a write-ahead log", SQLITE_CANTOPEN);
  }
  mode.reset();
  // No sync of its own per transaction: see the class comment.
  db.exec("PRAGMA synchronous = NORMAL");
  return db;
}

}  // namespace

// The store keeps only a pointer to write_turn, which must therefore outlive it.
std::unique_ptr<SessionStore> SessionStore::in_database(const std::string& path, std::mutex& write_turn) {
  return std::unique_ptr<SessionStore>(new SessionStore(path, false, &write_turn));
}

std::unique_ptr<SessionStore> SessionStore::in_file(const std::string& path) {
  return std::unique_ptr<SessionStore>(new SessionStore(private_file(path), true, nullptr));
}

// Relies on db_ and then begin_ being declared ahead of the other statements, since members are
// initialized in declaration order and configured runs while begin_ is made. A touch never moves
// time back: 90 on a row at 100 leaves 100, and a key without a row changes nothing.
SessionStore::SessionStore(const std::string& path, bool own_file, std::mutex* write_turn)
    : path_(path),
      write_turn_(write_turn),
      db_(path, SQLITE_OPEN_READWRITE),
      begin_(configured(db_, path, own_file).prepare("BEGIN IMMEDIATE")),
      commit_(db_.prepare("COMMIT")),
      rollback_(db_.prepare("ROLLBACK")),
      save_(db_.prepare(
          "INSERT OR REPLACE INTO web_sessions (session_key, user, entry, device, created_at, "
          "last_used_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
      touch_(db_.prepare(
          "UPDATE web_sessions SET last_used_at = max(last_used_at, ?2) WHERE session_key = ?1")),
      remove_(db_.prepare("DELETE FROM web_sessions WHERE session_key = ?1")) {}

// The thread uses this object, so it must be joined before any member goes.
SessionStore::~SessionStore() { stop(); }

std::vector<StoredSession> SessionStore::load() {
  std::vector<StoredSession> sessions;
  auto rows = db_.prepare(
      "SELECT session_key, user, entry, device, created_at, last_used_at FROM web_sessions");
  while (rows.step()) {
    sessions.push_back(StoredSession{rows.column_text(0), rows.column_text(1), rows.column_text(2),
                                     rows.column_text(3), rows.column_int(4), rows.column_int(5)});
  }
  return sessions;
}

void SessionStore::start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  writer_ = std::thread([this] { run(); });
}

// Writes that come after stop are dropped. The queue and its count grow under one lock, which lets
// flush use the count as its target.
void SessionStore::queue(Write write) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    queued_.push_back(std::move(write));
    ++queued_count_;
  }
  changed_.notify_all();
}

void SessionStore::save(const StoredSession& session) { queue(Write{Write::Kind::kSave, session}); }

void SessionStore::touch(const std::string& key, std::int64_t last_used_at) {
  StoredSession session;
  session.key = key;
  session.last_used_at = last_used_at;
  queue(Write{Write::Kind::kTouch, std::move(session)});
}

void SessionStore::remove(const std::string& key) {
  StoredSession session;
  session.key = key;
  queue(Write{Write::Kind::kRemove, std::move(session)});
}

// With 7 queued and 4 written it waits for 7; writes queued meanwhile are not waited for. It
// returns after a failed batch as well, so it doesn't prove that the rows are stored.
void SessionStore::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return;
  const std::uint64_t target = queued_count_;
  changed_.wait(lock, [&] { return written_count_ >= target || finished_; });
}

void SessionStore::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without mutex_ held, because run needs it to finish.
  if (writer_.joinable()) {
    writer_.join();
  } else if (!queued_.empty()) {
    // Never started: what was queued is written here.
    write_batch(queued_);
    queued_.clear();
  }
}

void SessionStore::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    // Leaves only once the queue is empty, so writes accepted before stop still reach write_batch.
    if (queued_.empty() && stopping_) {
      finished_ = true;
      changed_.notify_all();
      return;
    }
    std::vector<Write> batch;
    batch.swap(queued_);
    // Callers can go on queueing during the commit; their writes form the next batch.
    lock.unlock();
    write_batch(batch);
    lock.lock();
    // A failed batch counts too, or flush would wait for it forever.
    written_count_ += batch.size();
    changed_.notify_all();
    // Lets more writes gather into one transaction. New writes don't end this pause, only stop
    // does.
    changed_.wait_for(lock, kGather, [this] { return stopping_; });
  }
}

// Applies the batch in queue order, so a save followed by a remove of the same key leaves no row.
// The turn is taken before BEGIN IMMEDIATE and held until return, past the commit or rollback.
void SessionStore::write_batch(const std::vector<Write>& batch) {
  std::unique_lock<std::mutex> turn;
  if (write_turn_ != nullptr) turn = std::unique_lock<std::mutex>(*write_turn_);
  try {
    begin_.run();
    try {
      for (const Write& write : batch) {
        const StoredSession& s = write.session;
        switch (write.kind) {
          case Write::Kind::kSave:
            save_.bind(1, s.key).bind(2, s.user).bind(3, s.entry).bind_text_or_null(4, s.device);
            save_.bind(5, s.created_at).bind(6, s.last_used_at).run();
            break;
          case Write::Kind::kTouch:
            touch_.bind(1, s.key).bind(2, s.last_used_at).run();
            break;
          case Write::Kind::kRemove:
            remove_.bind(1, s.key).run();
            break;
        }
      }
      commit_.run();
    } catch (const Sqlite::Error&) {
      try {
        rollback_.run();
      } catch (const Sqlite::Error&) {
        // SQLite may have rolled back by itself already.
      }
      // Passes on the error that broke the batch, not one from the rollback.
      throw;
    }
  } catch (const Sqlite::Error& e) {
    write_diagnostic("web sessions: cannot write " + path_ + ": " + e.what() + "; " +
                     std::to_string(batch.size()) + " changes kept in memory only");
  }
}
