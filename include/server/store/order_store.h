#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/unique_fd.h"
#include "model/order_details.h"
#include "server/change.h"
#include "server/durability.h"
#include "store/sqlite.h"

class Server;

// The database could not be opened as this server's order store; what()
// is "PATH: reason".
class StoreOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change could not be committed, or the store was stopped before it was.
class StoreError : public DurabilityError {
 public:
  using DurabilityError::DurabilityError;
};

// The orders kept in an SQLite database: the open ones, delivered ones as
// history, each with its times, plus the next order id and the sequence
// number of the last stored change.
//
// As a ChangeListener it only queues each change (under the registry's
// lock); one store thread takes everything queued and sealed (whole
// operations) and commits it in one transaction (group commit), in the
// registry's order. As the Server's
// Durability it lets a reply wait until its change is committed.
//
// Thread-safe: on_snapshot, on_change, wait_durable and stop may be called
// from any thread. The Server it is attached to must not use it after it is
// destroyed (in practice: the store outlives the Server's serving).
class OrderStore : public ChangeListener, public Durability {
 public:
  // Called once, on the store thread, when a commit fails, with the
  // reason; before any waiter is woken. The server's handler reports it and
  // ends the process.
  using FailureHandler = std::function<void(const std::string& reason)>;

  // Opens or creates the database at path (only where no file is: an
  // empty file is refused, "PATH: empty file, not a database"), refuses one
  // that another process holds (a running server), that is not an
  // orderboard database or whose schema is newer than this program's, and
  // brings an older schema up to date: first a copy of it at backup_path
  // (written aside and renamed once flushed), then every step in one
  // transaction. Throws StoreOpenError "PATH: reason".
  explicit OrderStore(const std::string& path);
  // stop(), then the database is closed.
  ~OrderStore() override;
  OrderStore(const OrderStore&) = delete;
  OrderStore& operator=(const OrderStore&) = delete;

  // The stored state: open orders with their items and times, the next id
  // (0 for an empty store) and the last change's sequence number. A next
  // id not above the highest stored order id is raised above it, in the
  // file too, with one warning line; counters that are missing or not
  // whole numbers throw StoreOpenError, as does anything else unreadable.
  // Call before start().
  StoredState load();

  // Restores server from the stored state, makes its replies wait for this
  // store, starts the store thread and adds itself as the server's
  // listener. on_failure as above. Call once, before the server serves.
  void attach(Server& server, FailureHandler on_failure);

  // Commits whatever is queued and sealed, ends the store thread and
  // refuses (throws StoreError in wait_durable) every change after it.
  // Idempotent.
  void stop();

  // "" while the database can be read where the store keeps it: the path
  // still names the file the store opened, and a quick query on a
  // connection of its own succeeds (as the next start would open it).
  // Otherwise why not. For /healthz: it changes nothing. Thread-safe.
  std::string read_problem() const;

  void on_snapshot(const Snapshot& snapshot) override;
  void on_change(const Change& change) override;
  void seal(std::uint64_t sequence) override;
  void wait_durable(std::uint64_t sequence) override;

  // What opening the database did to an older schema, as one line for the
  // log ("Upgraded PATH from schema version 1 to 2; version 1 is kept in
  // PATH.bak-v1"); empty when it was up to date or new.
  const std::string& upgrade_note() const { return upgrade; }
  // Where the copy of a database at schema version goes before an upgrade.
  static std::string backup_path(const std::string& path, std::int64_t version);

  // The schema version this program writes.
  static constexpr int kSchemaVersion = 2;
  // PRAGMA application_id of an orderboard database.
  static constexpr std::int32_t kApplicationId = 0x4f524442;

 private:
  struct Statements;
  [[noreturn]] void refuse(const std::string& reason) const;
  void take_lock();
  void open_schema();
  // The counters into state, checked against the orders (see load).
  void check_counters(StoredState& state);
  // The details of the order in the current row of the load's query.
  OrderDetails details_of(const Sqlite::Statement& row, int order_id) const;
  // A consistent copy of the database at backup_path(path, version).
  void back_up(std::int64_t version);
  void run();
  // Throws Sqlite::Error when path no longer names the file opened.
  void check_file() const;
  void commit(const std::vector<Change>& batch);
  void apply(const Change& change);

  std::string path;
  std::string upgrade;
  // Held open, with an exclusive flock, for the store's whole life: a second
  // server on the same file fails to take it. Declared before db so that it
  // is closed after it: closing any descriptor of the file drops the
  // process's own SQLite locks on it.
  UniqueFd lock_fd;
  Sqlite::Connection db;
  std::unique_ptr<Statements> statements;

  // A reply waiting in wait_durable, on its own stack. Once its change is
  // committed, the store thread wakes only the first such waiter, and each
  // woken waiter wakes two more (a tree): the store thread goes back to
  // committing after one wake-up instead of one per waiting reply.
  struct Waiter {
    std::uint64_t sequence = 0;
    std::condition_variable woken;
    // Set (under mutex) by whoever wakes it; until then it keeps waiting,
    // so it is alive when its waker reaches it, spurious wake-ups or not.
    bool released = false;
    Waiter* wakes[2] = {nullptr, nullptr};
  };
  // Takes every waiter that committed_sequence (or the end of commits)
  // satisfies off waiters, links them as a tree and wakes its root. Caller
  // holds mutex.
  void release_waiters();
  static void wake(Waiter* waiter);
  // Moves the sealed front of pending into batch (emptied first by the
  // caller). Caller holds mutex.
  void take_sealed(std::vector<Change>& batch);

  std::mutex mutex;
  std::condition_variable queued;  // the store thread waits for changes
  std::vector<Waiter*> waiters;
  std::vector<Change> pending;  // in sequence order
  // Changes up to here may be committed: no transaction ends inside an
  // operation.
  std::uint64_t sealed_sequence = 0;
  std::uint64_t committed_sequence = 0;
  bool stopping = false;
  bool stopped = false;  // no more commits (stopped or failed)
  std::string failure;   // why commits ended, if they failed
  FailureHandler on_failure;
  std::once_flag stop_once;
  std::thread thread;
};
