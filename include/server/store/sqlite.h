#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of an SQLite connection and its prepared statements. Every
// failure throws Sqlite::Error with SQLite's own text. Neither class is
// thread-safe: one thread at a time uses a connection and its statements.
namespace Sqlite {

class Error : public std::runtime_error {
 public:
  Error(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  // SQLite's primary result code (SQLITE_NOTADB, SQLITE_FULL, ...).
  int code() const { return code_; }

 private:
  int code_;
};

// One prepared statement. Made by Connection::prepare; must not outlive its
// connection. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::string& value);
  // An integer, or NULL when value is empty.
  Statement& bind(int index, std::optional<std::int64_t> value);
  // The text, or NULL when it is "" (a field not given).
  Statement& bind_text_or_null(int index, const std::string& value);
  // Bytes as they are (a BLOB), NUL bytes and all.
  Statement& bind_blob(int index, const std::string& bytes);

  // Runs one step: true when a row is ready to be read, false when done.
  bool step();
  // Steps to the end (a statement that returns no rows), then resets.
  void run();
  // Ready for another run; bindings stay until bound again.
  void reset();

  std::int64_t column_int(int column) const;
  std::string column_text(int column) const;
  // A BLOB column's bytes ("" for NULL).
  std::string column_blob(int column) const;
  // The integer, or nothing when the column is NULL (as bind takes it).
  std::optional<std::int64_t> column_optional_int(int column) const;
  // True when the column of the current row is NULL.
  bool column_is_null(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

class Connection {
 public:
  // Opens (flags as for sqlite3_open_v2) the database at path; throws Error.
  Connection(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements that return no rows needed here.
  void exec(const std::string& sql);
  Statement prepare(const std::string& sql) { return Statement(db_, sql); }
  // The first column of the first row of sql (a PRAGMA or a count).
  std::int64_t query_int(const std::string& sql);
  bool read_only() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;

  // Stops SQLite's own checkpoints, which run inside the COMMIT that fills
  // the write-ahead log past a size, and counts the log's frames after each
  // commit instead (log_frames): the caller checkpoints when it suits it.
  void take_over_checkpoints();
  // The frames in the write-ahead log after the last commit, once
  // take_over_checkpoints was called (0 before).
  int log_frames() const { return log_frames_; }
  // A passive checkpoint: copies into the database what the log holds that
  // no reader still needs, without waiting for anyone. Returns true when
  // the whole log was copied (the next commit starts it anew). Throws
  // Error.
  bool checkpoint();

 private:
  static int note_log_frames(void* self, sqlite3* db, const char* name, int frames);

  sqlite3* db_ = nullptr;
  int log_frames_ = 0;
};

}  // namespace Sqlite
