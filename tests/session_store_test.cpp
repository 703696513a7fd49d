// The pages' sessions kept on disk: the SessionStore's writes and their
// turns with the order store, and HttpAuth restored from it as a restarted
// server is (in process; the server program's restarts are in
// page_sessions_e2e_test).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/credentials.h"
#include "auth/device_tokens.h"
#include "auth/login_limits.h"
#include "http/http_auth.h"
#include "store/order_store.h"
#include "store/session_store.h"
#include "store/sqlite.h"
#include "files.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::TempDir;

// Each call opens a read-only connection of its own, so it sees only what is committed in the
// file, not a change the store still holds in its queue.
std::int64_t query(const std::string& path, const std::string& sql) {
  Sqlite::Connection db(path, SQLITE_OPEN_READONLY);
  return db.query_int(sql);
}

// Only key "b" gets a device; the others leave it empty, as a password session does. Both times
// start equal: session("b", 2000) has entry "entry-b", device "bump-1", and 2000 as creation and
// last use.
StoredSession session(const std::string& key, std::int64_t at) {
  return StoredSession{key, "alice", "entry-" + key, key == "b" ? "bump-1" : "", at, at};
}

// Queues every kind of change before the store goes away, then reads the file with a second store.
// Of a, b and c, the first two must remain: a with its last use moved to 5000, b as it was saved.
TEST(SessionStoreConcurrency, KeepsWhatIsQueuedInAPrivateFileForTheNextRun) {
  TempDir dir;
  const std::string path = dir.file(SessionStore::kFileName);
  {
    // The inner block ends this store before the file's mode is checked and before the second
    // store opens the same file.
    auto store = SessionStore::in_file(path);
    EXPECT_TRUE(store->load().empty());
    store->start();
    store->save(session("a", 1000));
    store->save(session("b", 2000));
    store->save(session("c", 3000));
    store->touch("a", 5000);
    store->touch("a", 4000);  // a late touch never moves the last use back
    store->remove("c");
    store->touch("c", 6000);  // of a session gone: nothing
  }  // the destructor stops it, writing what is queued
  // Read and write for the owner alone, as the file holds session keys and account entries.
  EXPECT_EQ(TestSupport::file_mode(path), 0600u);
  auto again = SessionStore::in_file(path);
  const std::vector<StoredSession> loaded = again->load();
  // An ASSERT, since the loop below would pass without checking a thing if nothing were loaded.
  ASSERT_EQ(loaded.size(), 2u);
  // The branch on the key keeps the test free of the order in which load() returns the rows.
  for (const StoredSession& s : loaded) {
    EXPECT_EQ(s.user, "alice");
    EXPECT_EQ(s.entry, "entry-" + s.key);
    if (s.key == "a") {
      EXPECT_EQ(s.device, "");
      // A touch moves the last use only; the creation time stays at 1000.
      EXPECT_EQ(s.created_at, 1000);
      EXPECT_EQ(s.last_used_at, 5000);
    } else {
      EXPECT_EQ(s.key, "b");
      EXPECT_EQ(s.device, "bump-1");
      EXPECT_EQ(s.last_used_at, 2000);
    }
  }
}

TEST(SessionStoreConcurrency, RefusesAFileThatIsNoSessionsFile) {
  TempDir dir;
  const std::string path = dir.file("other.db");
  {
    // A proper SQLite database with a foreign table, so the refusal must come from what is in it
    // and not from an unreadable file. The block closes the connection before the store tries the
    // path.
    Sqlite::Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("CREATE TABLE t (a)");
  }
  try {
    SessionStore::in_file(path);
    // Reached only if nothing was thrown. ADD_FAILURE records the failure and goes on, so the
    // second half of the test still runs.
    ADD_FAILURE() << "opened";
  } catch (const Sqlite::Error& e) {
    EXPECT_EQ(std::string(e.what()), path + ": not a sessions file of this server");
  }
  try {
    // in_database needs a mutex to take turns on; here nobody else holds it, and the call is
    // expected to throw before any write.
    std::mutex turn;
    SessionStore::in_database(path, turn);
    ADD_FAILURE() << "opened";
  } catch (const Sqlite::Error& e) {
    EXPECT_EQ(std::string(e.what()), path + ": no table web_sessions (not opened by the order store)");
  }
}

// In the order database a session write waits for the order store's turn
// (held here as a commit would hold it) instead of racing it for the lock.
TEST(SessionStoreConcurrency, InTheOrderDatabaseAWriteWaitsForTheOrderStoresTurn) {
  TempDir dir;
  const std::string path = dir.file("orders.db");
  // The order store must open the database first: in_database refuses a file without the table
  // web_sessions, as the test above shows.
  OrderStore orders(path);
  auto store = SessionStore::in_database(path, orders.write_turn());
  store->start();
  // Taken before the save, or the writer could commit the row before the test holds the turn.
  std::unique_lock<std::mutex> commit(orders.write_turn());
  store->save(session("a", 1000));
  // flush() returns only once the queue has been dealt with, so it needs a thread of its own while
  // this one holds the turn.
  auto flushed = std::async(std::launch::async, [&] { store->flush(); });
  // Keep to EXPECT until the unlock. An ASSERT that returned early would destroy the future first,
  // and its destructor waits for a flush that cannot end while commit is still locked.
  EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(query(path, "SELECT count(*) FROM web_sessions"), 0);
  commit.unlock();
  // Ten seconds is only the upper limit; wait_for returns as soon as the flush is through.
  EXPECT_EQ(flushed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(query(path, "SELECT count(*) FROM web_sessions WHERE session_key = 'a'"), 1);
}

TEST(SessionStoreConcurrency, AWriteThatFailsIsToldAndTheWriterGoesOn) {
  TempDir dir;
  const std::string path = dir.file(SessionStore::kFileName);
  auto store = SessionStore::in_file(path);
  store->start();
  {
    Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    // The trigger makes each insert fail with a chosen text, which SQLite hands on as the error
    // message. It can be created only now, because in_file has already made the table it hangs on.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON web_sessions BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  // Capturing starts before the save, as the writer's thread may try the insert at once.
  testing::internal::CaptureStderr();
  store->save(session("a", 1000));
  // The flush must return although the write failed, and must do so before the captured text is
  // read, or the message might not be there yet.
  store->flush();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "web sessions: cannot write " + path + ": disk says no; 1 changes kept in memory only\n");
  {
    Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    db.exec("DROP TRIGGER refuse");
  }
  store->save(session("b", 2000));
  store->flush();
  // One row, the one for b: the failed save of a is not tried again along with a later one.
  EXPECT_EQ(query(path, "SELECT count(*) FROM web_sessions"), 1);
}

// ---- HttpAuth on a store: what a restarted server finds ----------------------

// The accounts a restart may find changed.
class Accounts {
 public:
  explicit Accounts(const std::string& text) { replace(text); }
  // Swaps in a whole new table under the lock. The text is parsed before the assignment, so if
  // parsing throws, the old table stays in place.
  void replace(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    table_ = std::make_shared<CredentialTable>(CredentialTable::parse(text, "test"));
  }
  // The callbacks keep a pointer to this object, so it must outlive the HttpAuth they are given
  // to; the tests declare it before any ServerRun.
  HttpAuth::Accounts callbacks() {
    return {[this](const std::string& field) { return current()->check(field, ClientMode::UPDATER); },
            [this](const std::string& user) -> std::optional<std::string> {
              // One table is held for both questions, so a replace in between cannot mix the right
              // of one table with the entry of another.
              const auto table = current();
              if (!table->allows(user, ClientMode::UPDATER)) return std::nullopt;
              return table->entry_of(user);
            }};
  }

 private:
  // Hands out a shared pointer, so a caller can go on with its table after the lock is released
  // and even after a replace.
  std::shared_ptr<CredentialTable> current() {
    std::lock_guard<std::mutex> guard(mutex_);
    return table_;
  }
  std::mutex mutex_;
  std::shared_ptr<CredentialTable> table_;
};

const PeerAddress kFrom{"127.0.0.1", 4000};
const std::string kKey(32, 'K');

// Without modes the line is "alice:" and the hash; with "display" a third field follows, which
// takes the updater right away.
std::string alice_line(const std::string& password = "secret", const std::string& modes = "") {
  return "alice:" + TestSupport::hash_password(password) + (modes.empty() ? "" : ":" + modes) + "\n";
}

// One run of a server's web side: its sessions restored from the file at
// construction, handed back at destruction as a stop does.
class ServerRun {
 public:
  ServerRun(const std::string& path, Accounts& accounts, std::shared_ptr<const DeviceTokens> tokens,
      std::chrono::seconds idle = 3600s, std::size_t per_account = 64, const std::string& key = kKey)
      : store_(SessionStore::in_file(path)),
        auth_(accounts.callbacks(), limits_, idle, per_account, SessionKeeping{key, store_.get()},
              std::move(tokens)) {
    // Started last, when HttpAuth has already taken its sessions from the store.
    store_->start();
  }
  ~ServerRun() {
    // The last uses must reach the store's queue before stop() writes it out; the other way round
    // they would miss the file.
    auth_.flush_sessions();
    store_->stop();
  }
  HttpAuth& auth() { return auth_; }

 private:
  // The order of these members matters: auth_ is built from limits_ and a raw pointer to store_,
  // so it must come after both, and it is then destroyed before them.
  LoginLimits limits_;
  std::unique_ptr<SessionStore> store_;
  HttpAuth auth_;
};

// Builds a token file's text with one line per pair, all for alice, holding the digest and not the
// token. An empty list gives a table without tokens.
std::shared_ptr<const DeviceTokens> tokens_of(const std::vector<std::pair<std::string, std::string>>& name_token) {
  std::string text;
  for (const auto& [name, token] : name_token) {
    text += DeviceTokens::line_of(name, "alice", DeviceTokens::digest_of(token)) + "\n";
  }
  return std::make_shared<const DeviceTokens>(DeviceTokens::parse(text, "tokens"));
}

TEST(KeptSessionsConcurrency, ARestartKeepsPasswordAndDeviceSessionsAndWhatEnded) {
  TempDir dir;
  const std::string path = dir.file(SessionStore::kFileName);
  Accounts accounts(alice_line());
  const std::string device_token = DeviceTokens::generate();
  const auto tokens = tokens_of({{"bump-1", device_token}});
  std::string person, device, gone, evicted_first, evicted_second, evicted_third;
  {
    // Two log-ins per account: the third one, person, ends the oldest, gone. The device's log-in
    // ends neither of the two left, so it does not count towards the limit.
    ServerRun run(path, accounts, tokens, 3600s, 2);
    HttpAuth& auth = run.auth();
    ASSERT_EQ(auth.log_in("alice", "secret", kFrom, gone).outcome, HttpAuth::Outcome::kAccepted);
    ASSERT_EQ(auth.log_in("alice", "secret", kFrom, evicted_first).outcome, HttpAuth::Outcome::kAccepted);
    ASSERT_EQ(auth.log_in("alice", "secret", kFrom, person).outcome, HttpAuth::Outcome::kAccepted);
    const HttpAuth::Result by_device = auth.log_in_device(device_token, kFrom, device);
    ASSERT_EQ(by_device.outcome, HttpAuth::Outcome::kAccepted);
    EXPECT_EQ(by_device.user, "alice");
    EXPECT_EQ(by_device.device, "bump-1");
    EXPECT_EQ(auth.session_end(gone), "more than 2 logins of this account at once");
    auth.log_out(evicted_first);
    EXPECT_EQ(auth.session_end(evicted_first), "logged out");
  }
  {
    ServerRun run(path, accounts, tokens, 3600s, 2);
    HttpAuth& auth = run.auth();
    EXPECT_EQ(auth.session_user(person), "alice");
    EXPECT_EQ(auth.session_user(device), "alice");
    // What ended stays ended; why is not known to a new run.
    EXPECT_EQ(auth.session_user(gone), std::nullopt);
    EXPECT_EQ(auth.session_user(evicted_first), std::nullopt);
    EXPECT_EQ(auth.session_end(gone), "not known to this server");
    // person and device; the evicted and the logged-out session were not restored.
    EXPECT_EQ(auth.open_sessions(), 2u);
  }
  // Another key: the digests in the file stand for nothing it can make.
  ServerRun other(path, accounts, tokens, 3600s, 2, std::string(32, 'Q'));
  EXPECT_EQ(other.auth().session_user(person), std::nullopt);
}

// What changed while the server was away ends the sessions it concerns at
// the start, with the reason a reload would give.
TEST(KeptSessionsConcurrency, WhatChangedWhileTheServerWasAwayEndsItsSessions) {
  const std::string device_token = DeviceTokens::generate();
  struct Case {
    const char* name;
    // Empty means the accounts stay as they were.
    std::string accounts_after;
    bool keep_token;
    std::string person_end;  // "" when it lives
    std::string device_end;
  };
  // A new password ends the password session but not the device's, which rests on its token.
  // Losing the updater right ends both, and removing the token ends the device's alone.
  const Case cases[] = {
      {"NothingChanged", "", true, "", ""},
      {"NewPassword", alice_line("changed"), true, "account changed", ""},
      {"NoUpdaterRight", alice_line("secret", "display"), true, "account changed", "account changed"},
      {"TokenRemoved", "", false, "", "device token removed"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.file(SessionStore::kFileName);
    Accounts accounts(alice_line());
    std::string person, device;
    {
      ServerRun run(path, accounts, tokens_of({{"bump-1", device_token}}));
      ASSERT_EQ(run.auth().log_in("alice", "secret", kFrom, person).outcome, HttpAuth::Outcome::kAccepted);
      ASSERT_EQ(run.auth().log_in_device(device_token, kFrom, device).outcome, HttpAuth::Outcome::kAccepted);
    }
    if (!c.accounts_after.empty()) accounts.replace(c.accounts_after);
    ServerRun run(path, accounts, c.keep_token ? tokens_of({{"bump-1", device_token}}) : tokens_of({}));
    EXPECT_EQ(run.auth().session_end(person), c.person_end) << c.name;
    EXPECT_EQ(run.auth().session_end(device), c.device_end) << c.name;
  }
}

// The idle time goes on counting while the server is away; a device's
// session has none.
TEST(KeptSessionsConcurrency, TheIdleTimeCountsAcrossARestart) {
  TempDir dir;
  const std::string path = dir.file(SessionStore::kFileName);
  Accounts accounts(alice_line());
  const std::string device_token = DeviceTokens::generate();
  const auto tokens = tokens_of({{"bump-1", device_token}});
  std::string person, device;
  {
    ServerRun run(path, accounts, tokens, 60s);
    ASSERT_EQ(run.auth().log_in("alice", "secret", kFrom, person).outcome, HttpAuth::Outcome::kAccepted);
    ASSERT_EQ(run.auth().log_in_device(device_token, kFrom, device).outcome, HttpAuth::Outcome::kAccepted);
    // Sets the last use at least 50 ms apart from the creation, so the query below can tell them
    // apart.
    std::this_thread::sleep_for(50ms);
    // Used: the stop hands the last use to the store.
    EXPECT_EQ(run.auth().session_user(person), "alice");
  }
  // Picks the password session, whose empty device is stored as NULL.
  EXPECT_GE(query(path, "SELECT last_used_at - created_at FROM web_sessions WHERE device IS NULL"), 50);
  {
    ServerRun run(path, accounts, tokens, 60s);
    EXPECT_EQ(run.auth().session_user(person), "alice");
  }
  // Two minutes pass while the server is away.
  {
    Sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    // Times are in milliseconds, so this takes off 120 seconds, twice the idle limit. It moves the
    // device's row too, which must still live at the end.
    db.exec("UPDATE web_sessions SET last_used_at = last_used_at - 120000");
  }
  ServerRun run(path, accounts, tokens, 60s);
  EXPECT_EQ(run.auth().session_end(person), "unused for 1 min");
  EXPECT_EQ(run.auth().session_user(device), "alice");
}

}  // namespace
