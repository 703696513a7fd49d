/*
 * Wraps SQLite's C interface so that failed calls throw Error and destructors free the handles. A
 * Connection owns the database handle; a Statement owns its prepared statement but only borrows
 * that handle, so it must go first. A statement is bound (parameters count from 1), stepped, read
 * while it stands on a row (columns count from 0) and reset before it is bound again; run does the
 * stepping and the reset. A Connection can also take checkpoints away from SQLite and run them
 * when asked.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace Sqlite {

namespace {

// The message is that of the connection's latest call, so nothing else may use the connection
// between the failure and this. The mask cuts an extended code to its primary one:
// SQLITE_BUSY_SNAPSHOT, 517, becomes 517 & 255 = 5, SQLITE_BUSY.
[[noreturn]] void fail(sqlite3* db, int code) {
  throw Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code), code & 0xff);
}

}  // namespace

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db), statement_(nullptr) {
  const int code = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement_,
                                      nullptr);
  if (code != SQLITE_OK) fail(db, code);
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

// The source is left with a null statement, which sqlite3_finalize ignores, so it is finalized
// once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(statement_, index, value);
  if (code != SQLITE_OK) fail(db_, code);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so value may be gone by the time the statement
// runs.
Statement& Statement::bind(int index, const std::string& value) {
  const int code = sqlite3_bind_text(statement_, index, value.data(),
                                     static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) fail(db_, code);
  return *this;
}

Statement& Statement::bind_blob(int index, const std::string& bytes) {
  const int code = sqlite3_bind_blob(statement_, index, bytes.data(),
                                     static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) fail(db_, code);
  return *this;
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
  if (value) return bind(index, *value);
  const int code = sqlite3_bind_null(statement_, index);
  if (code != SQLITE_OK) fail(db_, code);
  return *this;
}

// Empty text is stored as NULL, and column_text turns NULL back into empty text.
Statement& Statement::bind_text_or_null(int index, const std::string& value) {
  if (!value.empty()) return bind(index, value);
  const int code = sqlite3_bind_null(statement_, index);
  if (code != SQLITE_OK) fail(db_, code);
  return *this;
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

bool Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Makes the statement usable again after the failure; the reset reports the step's error once
  // more, so fail still finds its message.
  sqlite3_reset(statement_);
  fail(db_, code);
}

// Rows are discarded. Bound values survive the reset until they are bound anew.
void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(statement_);
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return std::string();
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string Statement::column_blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_, column);
  if (bytes == nullptr) return std::string();
  return std::string(static_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::int64_t> Statement::column_optional_int(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return column_int(column);
}

Connection::Connection(const std::string& path, int flags) {
  const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    // Copied before the close, which frees the handle and its message. The destructor doesn't run
    // when a constructor throws, so the handle is closed here.
    const std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);  // a handle comes back even when the open fails
    db_ = nullptr;
    throw Error(text, code & 0xff);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  // Statements are finalized by their owners first, so this closes at once.
  sqlite3_close(db_);
}

void Connection::exec(const std::string& sql) {
  const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) fail(db_, code);
}

// No row and a NULL both give 0.
std::int64_t Connection::query_int(const std::string& sql) {
  Statement statement(db_, sql);
  return statement.step() ? statement.column_int(0) : 0;
}

bool Connection::read_only() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}

int Connection::changes() const {
  return sqlite3_changes(db_);
}

// SQLite keeps this pointer, so the Connection must stay at its address. Setting
// wal_autocheckpoint later would replace the hook again.
void Connection::take_over_checkpoints() {
  // A hook of our own replaces the one that checkpoints.
  sqlite3_wal_hook(db_, &Connection::note_log_frames, this);
}

int Connection::note_log_frames(void* self, sqlite3*, const char*, int frames) {
  static_cast<Connection*>(self)->log_frames_ = frames;
  return SQLITE_OK;
}

// A passive checkpoint doesn't wait for readers or writers and may copy only part of the log: 80
// of 120 frames gives false, and a later call can copy the rest.
bool Connection::checkpoint() {
  int in_log = 0, copied = 0;
  const int code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
  // Another connection checkpointing: this one is left to a later turn.
  if (code == SQLITE_BUSY) return false;
  if (code != SQLITE_OK) fail(db_, code);
  return copied == in_log;
}

}  // namespace Sqlite
