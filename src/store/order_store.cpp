#include "store/order_store.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <cstring>
#include <map>
#include <utility>

#include "json/order_json.h"
#include "message.h"
#include "server/diagnostic.h"
#include "store/session_store.h"
#include "wire/enum_text.h"

namespace {

// Migrations[v] brings a database from schema version v to v + 1; version
// 0 is an empty file. A new version appends its step here.
const char* const kMigrations[] = {
    // 1: orders with the time of each status (ms since the epoch, NULL
    // until reached), their items likewise, and the counters. Delivered
    // orders stay as history; the two time indexes serve reports on how
    // long orders took, the partial one the start-up load.
    R"sql(
      CREATE TABLE orders (
        order_id       INTEGER PRIMARY KEY,
        status         TEXT NOT NULL,
        created_at     INTEGER NOT NULL,
        in_progress_at INTEGER,
        done_at        INTEGER,
        delivered_at   INTEGER
      );
      CREATE TABLE items (
        order_id       INTEGER NOT NULL REFERENCES orders (order_id),
        position       INTEGER NOT NULL,
        item_id        INTEGER NOT NULL,
        description    TEXT NOT NULL,
        quantity       INTEGER NOT NULL,
        status         TEXT NOT NULL,
        new_at         INTEGER NOT NULL,
        in_progress_at INTEGER,
        done_at        INTEGER,
        PRIMARY KEY (order_id, item_id)
      ) WITHOUT ROWID;
      CREATE TABLE counters (
        only_row       INTEGER PRIMARY KEY CHECK (only_row = 1),
        next_order_id  INTEGER NOT NULL,
        last_sequence  INTEGER NOT NULL
      );
      INSERT INTO counters VALUES (1, 0, 0);
      CREATE INDEX orders_by_created_at ON orders (created_at);
      CREATE INDEX orders_by_delivered_at ON orders (delivered_at);
      CREATE INDEX open_orders ON orders (order_id) WHERE delivered_at IS NULL;
    )sql",
    // 2: what a point-of-sale sends, NULL where it sent nothing: the
    // order's details, an item's notes (a JSON list of texts) and station.
    // Items stored before have no station (the server routes them when it
    // loads them); the index serves reports per station.
    R"sql(
      ALTER TABLE orders ADD COLUMN customer TEXT;
      ALTER TABLE orders ADD COLUMN dining_table TEXT;
      ALTER TABLE orders ADD COLUMN order_type TEXT;
      ALTER TABLE orders ADD COLUMN source TEXT;
      ALTER TABLE orders ADD COLUMN note TEXT;
      ALTER TABLE orders ADD COLUMN priority TEXT;
      ALTER TABLE items ADD COLUMN notes TEXT;
      ALTER TABLE items ADD COLUMN station TEXT;
      CREATE INDEX items_by_station ON items (station, order_id);
    )sql",
    // 3: what staff took back or took off the board. A voided order is
    // closed by voided_at, never delivered; every correction, recall and
    // void is a row of amendments (one per change: a correction that also
    // reopens its order is two), with the account that made it. status is
    // the status a correction went back to, reason a void's.
    R"sql(
      ALTER TABLE orders ADD COLUMN voided_at INTEGER;
      CREATE INDEX orders_by_voided_at ON orders (voided_at);
      CREATE TABLE amendments (
        sequence  INTEGER PRIMARY KEY,
        at        INTEGER NOT NULL,
        order_id  INTEGER NOT NULL REFERENCES orders (order_id),
        kind      TEXT NOT NULL CHECK (kind IN ('correction', 'recall', 'void')),
        item_id   INTEGER,
        status    TEXT,
        account   TEXT NOT NULL,
        reason    TEXT
      );
      CREATE INDEX amendments_by_order ON amendments (order_id);
    )sql",
    // 4: the kitchen tickets waiting for their printers (src/printing),
    // written and cleared by the print queue on a connection of its own;
    // a row goes once its printer has taken the ticket.
    R"sql(
      CREATE TABLE print_jobs (
        job_id    INTEGER PRIMARY KEY,
        printer   TEXT NOT NULL,
        order_id  INTEGER NOT NULL,
        kind      TEXT NOT NULL,
        queued_at INTEGER NOT NULL,
        bytes     BLOB NOT NULL
      );
    )sql",
    // 5: the pages' login sessions, kept across restarts (SessionStore
    // writes them on a connection of its own).
    SessionStore::kTableSql,
};
constexpr int kMigrationCount = sizeof kMigrations / sizeof kMigrations[0];
static_assert(kMigrationCount == OrderStore::kSchemaVersion, "one migration per version");

// A writer waits this long for a reader (a backup, a report) that holds a
// lock it needs, instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

// After a commit the store thread spins this long for the first request
// it expects before it sleeps: an updater's next request comes a network
// round trip after its reply, and waking a sleeping thread costs tens of
// microseconds on a virtual machine.
constexpr auto kGatherSpin = std::chrono::microseconds(200);
// Up to this many sleepers are woken by one call; more, this many at a
// time by each thread already woken.
constexpr int kDirectWakes = 4;
constexpr int kFanout = 4;
// While commits take less than this, one waiting reply at a time spins for
// its commit (for twice as long as the last one took) instead of sleeping.
constexpr std::chrono::nanoseconds kQuickCommit = std::chrono::microseconds(500);
constexpr int kMaxSpinners = 1;
// The log is copied into the database between commits once it holds this
// many frames (pages; SQLite's own default), or, with fewer, after this
// long without a change.
constexpr int kCheckpointFrames = 1000;
constexpr int kIdleCheckpointFrames = 250;
constexpr auto kQuiet = std::chrono::milliseconds(50);
// The longest a commit waits for the requests it expects (see gather).
constexpr std::chrono::steady_clock::duration kMaxGather = std::chrono::milliseconds(1);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while word still holds seen (or until a wake-up, or a signal).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Wakes up to `count` sleepers of word; returns how many it woke.
long futex_wake(std::atomic<std::uint32_t>& word, int count) {
  return ::syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spinning only pays where a core is left for it besides the threads that
// do the work (the store thread, the connection threads).
bool spinning_pays() {
  static const bool pays = std::thread::hardware_concurrency() >= 4;
  return pays;
}

// A spin that sees this much time pass between two looks was preempted:
// the machine has no core to spare, and spinning on only takes one from
// the threads that do the work.
constexpr auto kPreempted = std::chrono::microseconds(100);

// Spins until done() or for `limit`, giving up early once preempted (and
// at once where spinning does not pay). Returns done().
template <typename Done>
bool spin_until(Done done, std::chrono::steady_clock::duration limit) {
  if (!spinning_pays()) return done();
  auto last = std::chrono::steady_clock::now();
  const auto until = last + limit;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || now - last > kPreempted) return false;
    last = now;
    cpu_relax();
  }
}

std::optional<std::int64_t> time_or_null(Timestamp at) {
  if (at == kNotReached) return std::nullopt;
  return at;
}

Timestamp time_column(const Sqlite::Statement& row, int column) {
  return row.column_optional_int(column).value_or(kNotReached);
}

// An item's notes as the notes column holds them: a JSON list of texts,
// "" (NULL) for none.
std::string notes_text(const std::vector<std::string>& notes) {
  return notes.empty() ? std::string() : dump_json(nlohmann::json(notes));
}

// The notes of a notes column; false for a value that is no such list.
bool notes_of(const std::string& text, std::vector<std::string>& notes) {
  if (text.empty()) return true;
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return false;
  for (const auto& note : list) {
    if (!note.is_string()) return false;
    notes.push_back(note.get<std::string>());
  }
  return true;
}

}  // namespace

struct OrderStore::Statements {
  explicit Statements(Sqlite::Connection& db)
      : begin(db.prepare("BEGIN IMMEDIATE")),
        commit(db.prepare("COMMIT")),
        rollback(db.prepare("ROLLBACK")),
        insert_order(db.prepare(
            "INSERT INTO orders (order_id, status, created_at, in_progress_at, done_at, "
            "customer, dining_table, order_type, source, note, priority) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")),
        insert_item(db.prepare(
            "INSERT INTO items (order_id, position, item_id, description, quantity, status, "
            "new_at, in_progress_at, done_at, notes, station) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")),
        update_item(db.prepare(
            "UPDATE items SET status = ?3, "
            "in_progress_at = CASE WHEN ?3 = 'IN_PROGRESS' THEN ?4 ELSE in_progress_at END, "
            "done_at = CASE WHEN ?3 = 'DONE' THEN ?4 ELSE done_at END "
            "WHERE order_id = ?1 AND item_id = ?2")),
        // One per status, each setting only the time that status
        // reaches: a column not set leaves the indexes on it alone (the
        // delivered ones and the open ones change only at delivery).
        order_in_progress(
            db.prepare("UPDATE orders SET status = ?2, in_progress_at = ?3 WHERE order_id = ?1")),
        order_done(db.prepare("UPDATE orders SET status = ?2, done_at = ?3 WHERE order_id = ?1")),
        order_delivered(
            db.prepare("UPDATE orders SET status = ?2, delivered_at = ?3 WHERE order_id = ?1")),
        order_status(db.prepare("UPDATE orders SET status = ?2 WHERE order_id = ?1")),
        correct_item(db.prepare(
            "UPDATE items SET status = ?3, done_at = NULL, "
            "in_progress_at = CASE WHEN ?3 = 'NEW' THEN NULL ELSE in_progress_at END "
            "WHERE order_id = ?1 AND item_id = ?2")),
        correct_order(db.prepare(
            "UPDATE orders SET status = ?2, done_at = NULL, "
            "in_progress_at = CASE WHEN ?2 = 'NEW' THEN NULL ELSE in_progress_at END "
            "WHERE order_id = ?1 AND delivered_at IS NULL AND voided_at IS NULL")),
        recall_order(db.prepare(
            "UPDATE orders SET delivered_at = NULL, status = ?2 "
            "WHERE order_id = ?1 AND delivered_at IS NOT NULL AND voided_at IS NULL")),
        void_order(db.prepare(
            "UPDATE orders SET voided_at = ?2 "
            "WHERE order_id = ?1 AND delivered_at IS NULL AND voided_at IS NULL")),
        insert_amendment(db.prepare(
            "INSERT INTO amendments (sequence, at, order_id, kind, item_id, status, account, reason) "
            "VALUES (?1, ?2, ?3, ?4, ?5, NULLIF(?6, ''), ?7, NULLIF(?8, ''))")),
        next_id(db.prepare(
            "UPDATE counters SET next_order_id = max(next_order_id, ?1) WHERE only_row = 1")),
        last_sequence(db.prepare("UPDATE counters SET last_sequence = ?1 WHERE only_row = 1")) {}

  Sqlite::Statement begin, commit, rollback;
  Sqlite::Statement insert_order, insert_item, update_item;
  Sqlite::Statement order_in_progress, order_done, order_delivered, order_status;
  // The statement that moves an order to status: ?1 the order, ?2 the
  // status, ?3 the time it reached it (none for order_status, which
  // keeps every time).
  Sqlite::Statement& update_order(OrderStatus status) {
    switch (status) {
      case OrderStatus::IN_PROGRESS:
        return order_in_progress;
      case OrderStatus::DONE:
        return order_done;
      case OrderStatus::DELIVERED:
        return order_delivered;
      default:
        return order_status;
    }
  }
  Sqlite::Statement correct_item, correct_order, recall_order, void_order, insert_amendment;
  Sqlite::Statement next_id, last_sequence;
};

namespace {

// An existing file of no bytes would open as a new, empty database: ids
// from 1000 again, the ids of its history (lost to a truncation or a bad
// copy) handed out a second time. Only a path with no file at all makes a
// new store.
const std::string& refuse_empty_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) {
    throw StoreOpenError(path + ": empty file, not a database");
  }
  return path;
}

}  // namespace

OrderStore::OrderStore(const std::string& database_path) try
    : path(refuse_empty_file(database_path)),
      db(database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  take_lock();
  open_schema();
  statements = std::make_unique<Statements>(db);
  db.take_over_checkpoints();
} catch (const Sqlite::Error& e) {
  throw StoreOpenError(database_path + ": " + e.what());
}

OrderStore::~OrderStore() {
  stop();
}

void OrderStore::refuse(const std::string& reason) const {
  throw StoreOpenError(path + ": " + reason);
}

void OrderStore::take_lock() {
  if (db.read_only()) refuse("cannot write to it");
  lock_fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!lock_fd.valid()) refuse(std::string("cannot open: ") + std::strerror(errno));
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) refuse("in use by another running server");
    refuse(std::string("cannot lock: ") + std::strerror(errno));
  }
}

void OrderStore::open_schema() {
  // The first read fails with "file is not a database" for any other file.
  const std::int64_t application = db.query_int("PRAGMA application_id");
  const std::int64_t version = db.query_int("PRAGMA user_version");
  const std::int64_t objects = db.query_int("SELECT count(*) FROM sqlite_master");
  const bool empty = application == 0 && version == 0 && objects == 0;
  if (!empty && application != kApplicationId) refuse("not an orderboard database");
  if (version > kSchemaVersion) {
    refuse("schema version " + std::to_string(version) + " is newer than this server's (" +
           std::to_string(kSchemaVersion) + ")");
  }
  db.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs));
  // WAL: readers (backups, reports) never block the commits; FULL: a
  // commit is on disk (fsync) before it counts as done.
  auto mode = db.prepare("PRAGMA journal_mode = WAL");
  if (!mode.step() || mode.column_text(0) != "wal") refuse("cannot use a write-ahead log");
  mode.reset();
  db.exec("PRAGMA synchronous = FULL");
  if (version == kSchemaVersion) return;
  // An older release's database: a copy first, so the upgrade can be
  // undone by hand, then every step in one transaction, so a crash leaves
  // either the old schema or the new one.
  if (!empty) back_up(version);
  db.exec("BEGIN IMMEDIATE");
  try {
    for (std::int64_t from = version; from < kSchemaVersion; ++from) db.exec(kMigrations[from]);
    db.exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    db.exec("COMMIT");
  } catch (const Sqlite::Error&) {
    try {
      db.exec("ROLLBACK");
    } catch (const Sqlite::Error&) {
      // Gone with the failure already; the first error is the one told.
    }
    throw;
  }
  if (!empty) {
    upgrade = "Upgraded " + path + " from schema version " + std::to_string(version) + " to " +
              std::to_string(kSchemaVersion) + "; version " + std::to_string(version) +
              " is kept in " + backup_path(path, version);
  }
}

std::string OrderStore::backup_path(const std::string& path, std::int64_t version) {
  return path + ".bak-v" + std::to_string(version);
}

void OrderStore::back_up(std::int64_t version) {
  const std::string target = backup_path(path, version);
  // Written under another name and renamed once it is on disk, so that a
  // crash never leaves half a copy under the name that promises a whole one.
  const std::string part = target + ".part";
  const auto fail = [&](const std::string& what) {
    refuse("cannot keep a copy before the upgrade: " + what + ": " + std::strerror(errno));
  };
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) fail("cannot remove " + part);
  // Through the connection: the copy holds what is committed in the
  // write-ahead log too, which a copy of the file alone would miss.
  db.prepare("VACUUM INTO ?1").bind(1, part).run();
  {
    UniqueFd copy(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!copy.valid() || ::fsync(copy.get()) != 0) fail("cannot flush " + part);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) fail("cannot rename " + part);
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) fail("cannot flush " + folder);
}

OrderDetails OrderStore::details_of(const Sqlite::Statement& row, int order_id) const {
  // Columns 5 to 10 of the load's query, NULL for a field not given.
  OrderDetails details;
  details.customer = row.column_text(5);
  details.table = row.column_text(6);
  details.source = row.column_text(8);
  details.note = row.column_text(9);
  if (!row.column_is_null(7)) {
    const auto type = order_type_from_text(row.column_text(7));
    if (!type) refuse("order " + std::to_string(order_id) + " has an unknown type");
    details.type = *type;
  }
  if (!row.column_is_null(10)) {
    const auto priority = priority_from_text(row.column_text(10));
    if (!priority) refuse("order " + std::to_string(order_id) + " has an unknown priority");
    details.priority = *priority;
  }
  return details;
}

StoredState OrderStore::load() {
  try {
    StoredState state;
    check_counters(state);
    for (auto& entry : read_orders("o.delivered_at IS NULL AND o.voided_at IS NULL", 0)) {
      state.open_orders.push_back(std::move(entry.order));
    }
    // What a recall may still bring back, and what was voided meanwhile.
    const Timestamp since = now_timestamp() - kRecallWindowMs;
    for (auto& entry : read_orders("(o.delivered_at >= ?1 OR o.voided_at >= ?1)", since)) {
      state.recently_closed.push_back(
          ClosedOrder{std::move(entry.order), entry.closed_at, entry.voided});
    }
    std::sort(state.recently_closed.begin(), state.recently_closed.end(),
              [](const ClosedOrder& a, const ClosedOrder& b) {
                return std::make_pair(a.closed_at, a.order->get_order_id()) <
                       std::make_pair(b.closed_at, b.order->get_order_id());
              });
    {
      // The registry resumes from this state: all of it is stored already.
      std::lock_guard<std::mutex> guard(mutex);
      sealed_sequence = state.last_sequence;
      taken_sequence = state.last_sequence;
      committed_sequence.store(state.last_sequence, std::memory_order_release);
    }
    return state;
  } catch (const Sqlite::Error& e) {
    refuse(e.what());
  }
}

void OrderStore::check_counters(StoredState& state) {
  auto counters = db.prepare(
      "SELECT typeof(next_order_id), next_order_id, typeof(last_sequence), last_sequence, "
      "(SELECT max(order_id) FROM orders) FROM counters");
  if (!counters.step()) refuse("the counters are missing");
  // Without a sound sequence number no change could be told from an older
  // one: nothing to repair it from.
  if (counters.column_text(0) != "integer") {
    refuse("the counters are damaged: next_order_id is not a whole number");
  }
  if (counters.column_text(2) != "integer" || counters.column_int(3) < 0) {
    refuse("the counters are damaged: last_sequence is not a whole number from 0");
  }
  state.next_order_id = counters.column_int(1);
  state.last_sequence = static_cast<std::uint64_t>(counters.column_int(3));
  const std::optional<std::int64_t> highest = counters.column_optional_int(4);
  counters.reset();
  if (!highest || state.next_order_id > *highest) return;
  // Behind its own history the next order would take a stored id and fail
  // its commit at once, at every start; above it, nothing is lost.
  const std::int64_t raised = *highest + 1;
  db.exec("UPDATE counters SET next_order_id = " + std::to_string(raised) + " WHERE only_row = 1");
  if (db.changes() != 1) refuse("the counters are damaged: no row to raise the next order id in");
  write_log_line("Warning: " + path + ": the next order id " + std::to_string(state.next_order_id) +
                 " was not above the highest stored one, " + std::to_string(*highest) +
                 "; raised to " + std::to_string(raised));
  state.next_order_id = raised;
}

std::vector<OrderStore::StoredOrder> OrderStore::read_orders(const std::string& condition,
                                                            Timestamp since) {
  // condition is one of load's own texts, on orders AS o; ?1 is since.
  std::vector<StoredOrder> found;
  std::map<std::int64_t, std::shared_ptr<Order>> by_id;
  auto orders = db.prepare(
      "SELECT o.order_id, o.status, o.created_at, o.in_progress_at, o.done_at, o.customer, "
      "o.dining_table, o.order_type, o.source, o.note, o.priority, o.delivered_at, o.voided_at "
      "FROM orders AS o WHERE " + condition + " ORDER BY o.order_id");
  if (since != 0) orders.bind(1, std::int64_t{since});
  while (orders.step()) {
    const auto id = orders.column_int(0);
    const OrderStatus status = order_status_from_string(orders.column_text(1));
    if (status == OrderStatus::INVALID) {
      refuse("order " + std::to_string(id) + " has an unknown status");
    }
    auto order = std::make_shared<Order>(static_cast<int>(id), status);
    order->set_details(details_of(orders, static_cast<int>(id)));
    for (int column = 2; column <= 4; ++column) {
      order->set_reached_at(static_cast<OrderStatus>(column - 1), time_column(orders, column));
    }
    // An order sent as DELIVERED stays open with that status, reached at
    // its creation; delivered_at is kept for real deliveries, which end
    // an order.
    if (status == OrderStatus::DELIVERED) {
      order->set_reached_at(OrderStatus::DELIVERED, order->get_created_at());
    }
    const Timestamp delivered_at = time_column(orders, 11);
    const Timestamp voided_at = time_column(orders, 12);
    const bool voided = voided_at != kNotReached;
    // A delivery is stored as the status DELIVERED; the order was DONE
    // then, as a recall brings it back.
    if (delivered_at != kNotReached && status == OrderStatus::DELIVERED) {
      order->set_status(OrderStatus::DONE);
    }
    by_id.emplace(id, order);
    found.push_back(StoredOrder{order, voided ? voided_at : delivered_at, voided});
  }

  auto items = db.prepare(
      "SELECT i.order_id, i.item_id, i.description, i.quantity, i.status, i.new_at, "
      "i.in_progress_at, i.done_at, i.notes, i.station "
      "FROM items AS i JOIN orders AS o ON o.order_id = i.order_id "
      "WHERE " + condition + " ORDER BY i.order_id, i.position");
  if (since != 0) items.bind(1, std::int64_t{since});
  while (items.step()) {
    const auto order_id = items.column_int(0);
    const ItemStatus status = item_status_from_string(items.column_text(4));
    if (status == ItemStatus::INVALID) {
      refuse("an item of order " + std::to_string(order_id) + " has an unknown status");
    }
    auto item = std::make_shared<Item>(static_cast<int>(order_id),
                                       static_cast<int>(items.column_int(1)), status,
                                       items.column_text(2), static_cast<int>(items.column_int(3)));
    for (int column = 5; column <= 7; ++column) {
      item->set_reached_at(static_cast<ItemStatus>(column - 4), time_column(items, column));
    }
    std::vector<std::string> notes;
    if (!notes_of(items.column_text(8), notes)) {
      refuse("an item of order " + std::to_string(order_id) + " has notes that are no list of texts");
    }
    item->set_notes(std::move(notes));
    item->set_station(items.column_text(9));
    by_id.at(order_id)->add_item(std::move(item));
  }
  for (const auto& entry : found) {
    if (entry.order->num_items() == 0) {
      refuse("order " + std::to_string(entry.order->get_order_id()) + " has no items");
    }
  }
  return found;
}

void OrderStore::start(FailureHandler handler) {
  on_failure = std::move(handler);
  thread = std::thread(&OrderStore::run, this);
}

void OrderStore::stop() {
  std::call_once(stop_once, [this] {
    {
      std::lock_guard<std::mutex> guard(mutex);
      stopping = true;
    }
    if (!thread.joinable()) {
      end_commits("");
      return;
    }
    queued.notify_one();
    thread.join();
  });
}

void OrderStore::record(const Change& change) {
  std::lock_guard<std::mutex> guard(mutex);
  if (stopped || stopping) return;  // nobody would commit it: its reply fails instead
  pending.push_back(change);
}

void OrderStore::seal(std::uint64_t sequence) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (sequence <= sealed_sequence) return;
    sealed_sequence = sequence;
    ++sealed_operations;
    sealed_operations_hint.store(sealed_operations, std::memory_order_release);
    // While the store thread gathers, only the operation it waits for
    // wakes it.
    if (sealed_operations < gather_target) return;
  }
  queued.notify_one();
}

void OrderStore::wait_durable(std::uint64_t sequence) {
  if (committed_sequence.load(std::memory_order_acquire) < sequence) await(sequence);
  if (committed_sequence.load(std::memory_order_acquire) >= sequence) return;
  std::lock_guard<std::mutex> guard(mutex);
  throw StoreError(failure.empty() ? "stopped before the change was stored" : failure);
}

// ---- the store thread ------------------------------------------------------

void OrderStore::run() {
  std::vector<Change> batch;
  // What the last commit released, how many operations were sealed when it
  // was over, and how long it took.
  std::uint64_t released = 0, sealed_at_end = 0, last_taken = 0;
  std::chrono::steady_clock::duration last_length{};
  for (;;) {
    batch.clear();
    gather(sealed_at_end + released, last_length);
    std::uint64_t number = 0;
    if (!take_next(batch, number)) break;
    const auto start = std::chrono::steady_clock::now();
    try {
      commit(batch);
    } catch (const Sqlite::Error& e) {
      fail(e.what());
      return;
    }
    last_length = std::chrono::steady_clock::now() - start;
    last_commit_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(last_length).count(),
                         std::memory_order_relaxed);
    // Read before the replies are released: none of theirs is in it.
    sealed_at_end = sealed_operations_hint.load(std::memory_order_acquire);
    publish(number, batch.back().sequence);
    released = taken_operations - last_taken;
    last_taken = taken_operations;
    if (checkpoint_due(kCheckpointFrames)) checkpoint();
  }
  end_commits("");
}

void OrderStore::gather(std::uint64_t expected, std::chrono::steady_clock::duration last_length) {
  // The replies the last commit released come back as new requests a
  // round trip later; a commit begun before they are sealed would hold
  // only the first of them and leave the rest a whole commit behind. So it
  // waits for them, a fraction of a commit at most: for one updater only
  // until its own next request.
  const auto until = std::chrono::steady_clock::now() +
                     std::min<std::chrono::steady_clock::duration>(last_length / 2, kMaxGather);
  const auto gathered = [&] {
    return sealed_operations_hint.load(std::memory_order_acquire) >= expected ||
           ended.load(std::memory_order_acquire);
  };
  // The first of them come within a network round trip: waking from a
  // sleep would cost about as much.
  if (spin_until(gathered, std::min<std::chrono::steady_clock::duration>(
                               kGatherSpin, until - std::chrono::steady_clock::now()))) {
    return;
  }
  std::unique_lock<std::mutex> guard(mutex);
  gather_target = expected;
  queued.wait_until(guard, until,
                    [&] { return sealed_operations >= expected || stopping || stopped; });
  gather_target = 0;
}

bool OrderStore::take_next(std::vector<Change>& batch, std::uint64_t& number) {
  std::unique_lock<std::mutex> guard(mutex);
  const auto ready = [&] { return !pending.empty() && pending.front().sequence <= sealed_sequence; };
  const auto go_on = [&] { return ready() || stopping || stopped; };
  // A quiet moment: the log is copied into the database now rather than
  // in the middle of the next burst.
  if (checkpoint_due(kIdleCheckpointFrames) && !queued.wait_for(guard, kQuiet, go_on)) {
    guard.unlock();
    checkpoint();
    guard.lock();
  }
  queued.wait(guard, go_on);
  if (stopped || !ready()) return false;
  take_sealed(batch);
  taken_sequence = batch.back().sequence;
  taken_operations = sealed_operations;
  number = ++batches_taken;
  return true;
}

void OrderStore::take_sealed(std::vector<Change>& batch) {
  const auto end = std::find_if(pending.begin(), pending.end(), [&](const Change& change) {
    return change.sequence > sealed_sequence;
  });
  if (end == pending.end()) {
    batch.swap(pending);
    return;
  }
  batch.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(end));
  pending.erase(pending.begin(), end);
}

namespace {

bool names_opened_file(int fd, const std::string& name) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::stat(name.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

void OrderStore::check_file() const {
  // SQLite would go on writing to a removed file, and the next start would
  // create an empty one in its place: ids from 1000 again, orders gone.
  if (!names_opened_file(lock_fd.get(), path)) {
    throw Sqlite::Error("the database file was removed or replaced", SQLITE_IOERR);
  }
}

std::string OrderStore::read_problem() const {
  try {
    check_file();
  } catch (const Sqlite::Error& e) {
    return e.what();
  }
  try {
    Sqlite::Connection probe(path, SQLITE_OPEN_READONLY);
    probe.query_int("SELECT next_order_id FROM counters");
  } catch (const Sqlite::Error& e) {
    return std::string("cannot read the database: ") + e.what();
  }
  return "";
}

void OrderStore::commit(const std::vector<Change>& batch) {
  check_file();
  const std::lock_guard<std::mutex> turn(write_turn_);
  statements->begin.run();
  try {
    std::int64_t next_id = 0;
    for (const Change& change : batch) apply(change, next_id);
    if (next_id > 0) statements->next_id.bind(1, next_id).run();
    statements->last_sequence.bind(1, static_cast<std::int64_t>(batch.back().sequence)).run();
    statements->commit.run();
  } catch (const Sqlite::Error&) {
    try {
      statements->rollback.run();
    } catch (const Sqlite::Error&) {
      // The transaction may be gone already; the first error is the one told.
    }
    throw;
  }
}

bool OrderStore::checkpoint_due(int frames) const {
  return db.log_frames() - frames_kept >= frames;
}

void OrderStore::checkpoint() {
  try {
    frames_kept = db.checkpoint() ? 0 : db.log_frames();
  } catch (const Sqlite::Error&) {
    // The commits are in the log all the same; a later turn tries again,
    // and a disk that fails for good fails the next commit.
    frames_kept = db.log_frames();
  }
}

// ---- the waiters -----------------------------------------------------------

void OrderStore::await(std::uint64_t sequence) {
  if (spin_until_committed(sequence)) return;
  for (;;) {
    CommitSlot* slot;
    std::uint32_t epoch;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (stopped || committed_sequence.load(std::memory_order_acquire) >= sequence) return;
      slot = &slot_for(sequence);
      epoch = slot->epoch.load();
      slot->sleepers.fetch_add(1);
    }
    // A release between the look at committed_sequence above and the
    // epoch read would be slept through until the slot's next release (for
    // good, were it the last commit): looked at again once counted as a
    // sleeper, which publish reads after it stores committed_sequence.
    if (committed_sequence.load() >= sequence) {
      slot->sleepers.fetch_sub(1);
      take_owed_wake(*slot);
      pass_wakes(*slot);
      return;
    }
    // Returns at once if the slot was woken since epoch was read.
    futex_wait(slot->epoch, epoch);
    slot->sleepers.fetch_sub(1);
    // Each one up wakes a few more.
    take_owed_wake(*slot);
    pass_wakes(*slot);
    if (committed_sequence.load(std::memory_order_acquire) >= sequence) return;
  }
}

bool OrderStore::spin_until_committed(std::uint64_t sequence) {
  // Only while commits are quick: a commit that waits for a slow disk
  // would be waited for by a spinning core, which slows the disk further
  // on a shared host.
  const std::int64_t last = last_commit_ns.load(std::memory_order_relaxed);
  if (!spinning_pays() || last <= 0 || last > kQuickCommit.count()) return false;
  if (spinners.fetch_add(1) >= kMaxSpinners) {
    spinners.fetch_sub(1);
    return false;
  }
  spin_until(
      [&] {
        for (CommitSlot& slot : slots) take_owed_wake(slot);
        return committed_sequence.load(std::memory_order_acquire) >= sequence ||
               ended.load(std::memory_order_acquire);
      },
      std::chrono::nanoseconds(2 * last));
  spinners.fetch_sub(1);
  // A wake-up left to this spinner after its last look.
  for (CommitSlot& slot : slots) take_owed_wake(slot);
  return committed_sequence.load(std::memory_order_acquire) >= sequence;
}

void OrderStore::take_owed_wake(CommitSlot& slot) {
  if (slot.wake_owed.load(std::memory_order_relaxed) && slot.wake_owed.exchange(false)) {
    start_wakes(slot);
  }
}

void OrderStore::start_wakes(CommitSlot& slot) {
  const int sleepers = slot.sleepers.load();
  if (sleepers <= kDirectWakes) {
    futex_wake(slot.epoch, INT_MAX);
    return;
  }
  slot.wake_tokens.store(sleepers);
  pass_wakes(slot);
}

int OrderStore::pass_wakes(CommitSlot& slot) {
  int left = slot.wake_tokens.load();
  int taken = 0;
  do {
    taken = std::min(left, kFanout);
  } while (taken > 0 && !slot.wake_tokens.compare_exchange_weak(left, left - taken));
  if (taken > 0) futex_wake(slot.epoch, taken);
  return taken;
}

OrderStore::CommitSlot& OrderStore::slot_for(std::uint64_t sequence) {
  // Taken changes are in the commit being written; sealed ones after them
  // all go into the next.
  const std::uint64_t batch = sequence <= taken_sequence ? batches_taken : batches_taken + 1;
  return slots[batch % 2];
}

void OrderStore::publish(std::uint64_t number, std::uint64_t sequence) {
  // Sequentially consistent, as the waiters' look after counting
  // themselves as sleepers (await).
  committed_sequence.store(sequence);
  wake_committed(slots[number % 2]);
}

void OrderStore::wake_all(CommitSlot& slot) {
  slot.epoch.fetch_add(1);
  if (slot.sleepers.load() > 0) futex_wake(slot.epoch, INT_MAX);
}

void OrderStore::wake_committed(CommitSlot& slot) {
  slot.epoch.fetch_add(1);
  if (slot.sleepers.load() == 0) return;
  // Waking each sleeper costs microseconds, and one call waking sixty
  // wakes them one after the other. A spinning waiter, awake anyway,
  // starts the wake-ups in the store thread's place (it looks again on its
  // way out, so this is never lost). Otherwise the store thread, which
  // has nothing to do until their next requests come, wakes them a few at
  // a time, and every woken sleeper wakes a few more meanwhile.
  slot.wake_owed.store(true);
  if (spinners.load() > 0) return;
  if (!slot.wake_owed.exchange(false)) return;
  start_wakes(slot);
  while (pass_wakes(slot) > 0) {
  }
}

void OrderStore::fail(const std::string& reason) {
  if (on_failure) on_failure(reason);
  end_commits(reason);
}

void OrderStore::end_commits(const std::string& reason) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (stopped) return;
    if (!reason.empty()) failure = reason;
    stopped = true;
  }
  ended.store(true, std::memory_order_release);
  for (CommitSlot& slot : slots) wake_all(slot);
}

void OrderStore::apply(const Change& change, std::int64_t& next_id) {
  if (change.amendment) {
    apply_amendment(change, *change.amendment);
    return;
  }
  const Message& message = *change.message;
  switch (message.get_type()) {
    case MessageType::DISP_ORDER: {
      const Order& order = *message.get_order();
      const int id = order.get_order_id();
      const OrderDetails& details = order.get_details();
      statements->insert_order.bind(1, std::int64_t{id})
          .bind(2, to_string(order.get_status()))
          .bind(3, std::int64_t{order.get_created_at()})
          .bind(4, time_or_null(order.get_reached_at(OrderStatus::IN_PROGRESS)))
          .bind(5, time_or_null(order.get_reached_at(OrderStatus::DONE)))
          .bind_text_or_null(6, details.customer)
          .bind_text_or_null(7, details.table)
          .bind_text_or_null(8, std::string(name_of(details.type)))
          .bind_text_or_null(9, details.source)
          .bind_text_or_null(10, details.note)
          .bind_text_or_null(11, std::string(name_of(details.priority)))
          .run();
      for (int position = 0; position < order.num_items(); ++position) {
        const Item& item = *order.get_items()[position];
        statements->insert_item.bind(1, std::int64_t{id})
            .bind(2, std::int64_t{position})
            .bind(3, std::int64_t{item.get_item_id()})
            .bind(4, item.get_description_ref())
            .bind(5, std::int64_t{item.get_quantity()})
            .bind(6, to_string(item.get_status()))
            .bind(7, std::int64_t{item.get_reached_at(ItemStatus::NEW)})
            .bind(8, time_or_null(item.get_reached_at(ItemStatus::IN_PROGRESS)))
            .bind(9, time_or_null(item.get_reached_at(ItemStatus::DONE)))
            .bind_text_or_null(10, notes_text(item.get_notes()))
            .bind_text_or_null(11, item.get_station())
            .run();
      }
      next_id = std::max(next_id, std::int64_t{id} + 1);
      return;
    }
    case MessageType::DISP_ITEM_UPDATE:
      statements->update_item.bind(1, std::int64_t{message.get_order_id()})
          .bind(2, std::int64_t{message.get_item_id()})
          .bind(3, to_string(message.get_item_status()))
          .bind(4, std::int64_t{change.at})
          .run();
      break;
    case MessageType::DISP_ORDER_UPDATE: {
      const OrderStatus status = message.get_order_status();
      Sqlite::Statement& update = statements->update_order(status);
      update.bind(1, std::int64_t{message.get_order_id()}).bind(2, to_string(status));
      if (&update != &statements->order_status) update.bind(3, std::int64_t{change.at});
      update.run();
      break;
    }
    default:
      throw Sqlite::Error("unexpected change " + to_string(message.get_type()), SQLITE_MISUSE);
  }
  // An update must find its row, or the store no longer matches the table.
  if (db.changes() != 1) {
    throw Sqlite::Error("change of order " + std::to_string(message.get_order_id()) +
                            " found nothing to change",
                        SQLITE_ERROR);
  }
}

void OrderStore::apply_amendment(const Change& change, const Amendment& amendment) {
  const Message& message = *change.message;
  // A DISP_ORDER carries its id in its order.
  const std::int64_t order_id = message.get_type() == MessageType::DISP_ORDER
                                    ? message.get_order()->get_order_id()
                                    : message.get_order_id();
  std::optional<std::int64_t> item_id;
  std::string status;
  switch (message.get_type()) {
    case MessageType::DISP_ITEM_UPDATE:
      item_id = message.get_item_id();
      status = to_string(message.get_item_status());
      statements->correct_item.bind(1, order_id).bind(2, *item_id).bind(3, status).run();
      break;
    case MessageType::DISP_ORDER_UPDATE:
      if (amendment.kind == Amendment::Kind::VOID) {
        statements->void_order.bind(1, order_id).bind(2, std::int64_t{change.at}).run();
      } else {
        status = to_string(message.get_order_status());
        statements->correct_order.bind(1, order_id).bind(2, status).run();
      }
      break;
    case MessageType::DISP_ORDER:
      statements->recall_order.bind(1, order_id)
          .bind(2, to_string(message.get_order()->get_status()))
          .run();
      break;
    default:
      throw Sqlite::Error("unexpected change " + to_string(message.get_type()), SQLITE_MISUSE);
  }
  if (db.changes() != 1) {
    throw Sqlite::Error(std::string(amendment_name(amendment.kind)) + " of order " +
                            std::to_string(order_id) + " found nothing to change",
                        SQLITE_ERROR);
  }
  statements->insert_amendment.bind(1, static_cast<std::int64_t>(change.sequence))
      .bind(2, std::int64_t{change.at})
      .bind(3, order_id)
      .bind(4, std::string(amendment_name(amendment.kind)))
      .bind(5, item_id)
      .bind(6, status)
      .bind(7, amendment.account)
      .bind(8, amendment.reason)
      .run();
}
