#pragma once

#include <atomic>
#include <chrono>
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
#include "feed/change.h"
#include "feed/durability.h"
#include "model/order_details.h"
#include "store/sqlite.h"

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
// As the registry's Durability it only queues each change (record, under
// the registry's lock); one store thread takes everything queued and sealed
// (whole operations) and commits it in one transaction (group commit, one
// sync of the write-ahead log), in the registry's order, while the next
// batch fills, and a reply waits until its change is on disk. The server
// program wires it: the registry restored from load(), then start(), then
// the registry's set_durability.
//
// Thread-safe: record, seal, wait_durable and stop may be called from any
// thread. The registry it serves must not use it after it is destroyed (in
// practice: the store outlives the Server's serving).
class OrderStore : public Durability {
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
  // The last sequence number counts as committed from then on. Call
  // before start().
  StoredState load();

  // Starts the store thread; on_failure as above. Call once, after load()
  // and before the registry records its first change here.
  void start(FailureHandler on_failure);

  // Commits whatever is queued and sealed, ends the store thread and
  // refuses (throws StoreError in wait_durable) every change after it.
  // Idempotent.
  void stop();

  // "" while the database can be read where the store keeps it: the path
  // still names the file the store opened, and a quick query on a
  // connection of its own succeeds (as the next start would open it).
  // Otherwise why not. For /healthz: it changes nothing. Thread-safe.
  std::string read_problem() const;

  void record(const Change& change) override;
  void seal(std::uint64_t sequence) override;
  void wait_durable(std::uint64_t sequence) override;

  // Held by each commit for its transaction. The other writers of this
  // database in this process (the pages' SessionStore, the print queue's
  // PrintJournal) hold it for their own, so that they take turns at the
  // database's one write lock without SQLite's busy waits (sleeps of a
  // millisecond and more, as long as a commit). A leaf: nothing else is
  // taken while it is held.
  std::mutex& write_turn() { return write_turn_; }

  // What opening the database did to an older schema, as one line for the
  // log ("Upgraded PATH from schema version 1 to 2; version 1 is kept in
  // PATH.bak-v1"); empty when it was up to date or new.
  const std::string& upgrade_note() const { return upgrade; }
  // Where the copy of a database at schema version goes before an upgrade.
  static std::string backup_path(const std::string& path, std::int64_t version);

  // The schema version this program writes.
  static constexpr int kSchemaVersion = 5;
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

  // ---- the store thread ----------------------------------------------------
  void run();
  // Before taking a batch: waits until `expected` operations are sealed or
  // for at most half of last_length (capped), whichever comes first;
  // spins a little first.
  void gather(std::uint64_t expected, std::chrono::steady_clock::duration last_length);
  // The next sealed batch into batch (emptied first by the caller) and its
  // number (1, 2, ...); false once stopping with nothing sealed left, or
  // once commits ended.
  bool take_next(std::vector<Change>& batch, std::uint64_t& number);
  // Moves the sealed front of pending into batch. Caller holds mutex.
  void take_sealed(std::vector<Change>& batch);
  // Throws Sqlite::Error when path no longer names the file opened.
  // Thread-safe.
  void check_file() const;
  void commit(const std::vector<Change>& batch);
  // One change's statements; a new order raises next_id (the counter is
  // written once per commit).
  void apply(const Change& change, std::int64_t& next_id);
  // An order as read back, with when it was closed (kNotReached for an
  // open one).
  struct StoredOrder {
    std::shared_ptr<Order> order;
    Timestamp closed_at = kNotReached;
    bool voided = false;
  };
  // The orders (with their items) that condition, on orders AS o, picks,
  // by id; ?1 in it is since. Throws StoreOpenError, Sqlite::Error.
  std::vector<StoredOrder> read_orders(const std::string& condition, Timestamp since);
  // A correction, recall or void: the order's row and one amendments row.
  void apply_amendment(const Change& change, const Amendment& amendment);
  // Whether the log has grown by `frames` since the last checkpoint, and
  // the checkpoint itself (passive; a failure is left for a later turn):
  // between commits, since one inside COMMIT would hold up its replies.
  bool checkpoint_due(int frames) const;
  void checkpoint();

  // ---- the waiters ---------------------------------------------------------
  // The two commits a reply can wait for: the one being written and the
  // one filling behind it (the changes sealed since). A waiter sleeps on
  // the slot of the commit that holds its change; when that commit is over
  // its sleepers are woken with one call, and no lock is taken on their
  // way out.
  struct CommitSlot {
    std::atomic<std::uint32_t> epoch{0};  // futex word, bumped at each wake-up
    std::atomic<int> sleepers{0};
    // Set when the store thread left waking the sleepers to a spinning
    // waiter or to the first of them.
    std::atomic<bool> wake_owed{false};
    // Wake-ups still to be made after a commit, taken a few at a time.
    std::atomic<int> wake_tokens{0};
  };
  // The slot of the commit that will hold sequence. Caller holds mutex.
  CommitSlot& slot_for(std::uint64_t sequence);
  // Waits until sequence is committed or commits have ended; spins first
  // while commits are quick and no other waiter spins.
  void await(std::uint64_t sequence);
  bool spin_until_committed(std::uint64_t sequence);
  // Starts the wake-ups of slot if that was left to the caller.
  static void take_owed_wake(CommitSlot& slot);
  // Wakes a few sleepers of slot and leaves the rest to them; and the
  // next few of what is left (how many it woke, 0 when none is left).
  static void start_wakes(CommitSlot& slot);
  static int pass_wakes(CommitSlot& slot);
  // Commit `number` put everything up to sequence on disk: tells its
  // waiters.
  void publish(std::uint64_t number, std::uint64_t sequence);
  // Wakes every sleeper of slot (all of them may go on); after a commit,
  // leaving it to a spinning waiter, or a few at a time with the woken
  // ones helping.
  static void wake_all(CommitSlot& slot);
  void wake_committed(CommitSlot& slot);

  // A commit failed: the failure handler hears it, then commits end.
  void fail(const std::string& reason);
  // Commits end (stop or failure): every waiter is told.
  void end_commits(const std::string& reason);

  std::string path;
  std::string upgrade;
  // Held open, with an exclusive flock, for the store's whole life: a second
  // server on the same file fails to take it. Declared before db so that it
  // is closed after it: closing any descriptor of the file drops the
  // process's own SQLite locks on it.
  UniqueFd lock_fd;
  Sqlite::Connection db;
  std::unique_ptr<Statements> statements;

  // Sixth in the lock order (docs/architecture.md): record and seal take
  // it under the registry's lock, the store thread to take a batch, a
  // waiter to choose its slot. Never held during database work, nor on a
  // reply's way out.
  std::mutex mutex;
  std::mutex write_turn_;  // see write_turn()
  std::condition_variable queued;  // the store thread waits for changes
  std::vector<Change> pending;     // in sequence order
  // Changes up to here may be committed: no transaction ends inside an
  // operation.
  std::uint64_t sealed_sequence = 0;
  std::uint64_t sealed_operations = 0;  // seal calls that sealed something
  // The last change handed to a commit, and how many batches were taken;
  // batch n's waiters sleep on slots[n % 2].
  std::uint64_t taken_sequence = 0;
  std::uint64_t batches_taken = 0;
  bool stopping = false;
  bool stopped = false;  // no more commits (stopped or failed)
  std::string failure;   // why commits ended, if they failed
  CommitSlot slots[2];

  // While the store thread gathers: the sealed operations it waits for
  // (0: none); seal wakes it only then.
  std::uint64_t gather_target = 0;

  // Read without mutex: what the waiters and the store thread's spin look
  // at.
  std::atomic<std::uint64_t> committed_sequence{0};
  std::atomic<std::uint64_t> sealed_operations_hint{0};  // sealed_operations
  std::atomic<bool> ended{false};                        // stopped
  std::atomic<int> spinners{0};
  std::atomic<std::int64_t> last_commit_ns{0};  // how long the last commit took
  // The store thread's: the operations in the batches taken so far, and
  // the log's frame count when a checkpoint last left frames behind (a
  // reader still needed them), 0 when it copied the whole log.
  std::uint64_t taken_operations = 0;
  int frames_kept = 0;

  FailureHandler on_failure;
  std::once_flag stop_once;
  std::thread thread;
};
