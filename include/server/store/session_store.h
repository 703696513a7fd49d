#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.h"

// One page session as it is kept on disk. Only keyed digests stand for the
// secrets: the cookie's token and the account entry (or device token) the
// session depends on are never stored.
struct StoredSession {
  std::string key;     // hex of the keyed digest of the cookie's token
  std::string user;
  std::string entry;   // hex of the keyed digest of what the session depends on
  std::string device;  // the device token's name; "" for a password login
  std::int64_t created_at = 0;    // ms since 1970
  std::int64_t last_used_at = 0;  // ms since 1970
};

// Where the page sessions outlive the server: the table web_sessions of the
// order database (it comes with that database's schema), or of a file of
// their own in the state directory when there is no database.
//
// Writes never hold anyone up: save, touch and remove only queue, and one
// writer thread of this store writes what is queued in one transaction on a
// connection of its own, so a login does not wait behind a commit of
// orders. In the order database (WAL: one writer at a time) that
// transaction takes turns with the order store's commits through its
// write_turn(), and is not synced by itself (synchronous NORMAL): the next
// sync of the log (the order store's commit, a checkpoint) carries it, so
// a commit of orders waits at most for one such short transaction, never
// for a sync or for SQLite's busy sleeps. After each transaction the
// writer gathers writes for kGather, so that however many come, session
// transactions hold the turn a small part of the time. A crash may
// lose the last moments' session writes; a stop (stop()) writes them all.
// A write that fails is reported on standard error and dropped: the
// sessions live on in memory.
//
// Thread-safe: save, touch, remove, flush and stop may be called from any
// thread; load before start.
class SessionStore {
 public:
  // The order database at path (already opened and brought up to date by
  // its OrderStore, which must outlive this store): each transaction holds
  // the OrderStore's write_turn(). Throws Sqlite::Error.
  static std::unique_ptr<SessionStore> in_database(const std::string& path, std::mutex& write_turn);
  // A sessions file of its own at path, created (mode 0600) when missing.
  // Throws Sqlite::Error, also for a file that is no such sessions file.
  static std::unique_ptr<SessionStore> in_file(const std::string& path);
  // The file's name in the state directory.
  static constexpr const char* kFileName = "web-sessions.db";
  // How long the writer gathers writes after a transaction.
  static constexpr std::chrono::milliseconds kGather{2};
  // The table: a step of the order database's schema (OrderStore's) and
  // the first version of a sessions file's. Never changed: a change is a
  // new step of each.
  static constexpr const char* kTableSql = R"sql(
    CREATE TABLE web_sessions (
      session_key  TEXT PRIMARY KEY,
      user         TEXT NOT NULL,
      entry        TEXT NOT NULL,
      device       TEXT,
      created_at   INTEGER NOT NULL,
      last_used_at INTEGER NOT NULL
    ) WITHOUT ROWID;
  )sql";

  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const std::string& path() const { return path_; }

  // Every stored session. Call before start(). Throws Sqlite::Error.
  std::vector<StoredSession> load();
  // Starts the writer thread.
  void start();

  // Inserts or replaces the session with session.key.
  void save(const StoredSession& session);
  void touch(const std::string& key, std::int64_t last_used_at);
  void remove(const std::string& key);

  // Returns once everything queued before the call is written (or failed).
  void flush();
  // Writes what is queued and ends the writer; later writes are dropped.
  // Idempotent.
  void stop();

 private:
  struct Write {
    enum class Kind { kSave, kTouch, kRemove } kind;
    StoredSession session;  // key alone for kRemove, key and last_used_at for kTouch
  };
  SessionStore(const std::string& path, bool own_file, std::mutex* write_turn);
  void queue(Write write);
  void run();
  void write_batch(const std::vector<Write>& batch);

  const std::string path_;
  std::mutex* const write_turn_;  // null for a file of its own
  Sqlite::Connection db_;
  Sqlite::Statement begin_, commit_, rollback_, save_, touch_, remove_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Write> queued_;
  std::uint64_t queued_count_ = 0;   // writes queued so far
  std::uint64_t written_count_ = 0;  // of those, written (or dropped) so far
  bool stopping_ = false;
  bool started_ = false;
  bool finished_ = false;  // the writer has ended
  std::thread writer_;
};
