#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/session_store.h"

// The page login sessions, keyed by their token's digest: each with its
// user, what it depends on (the digest of its account entry, or of its
// device token), the device token's name for a token login, and its last
// use. Sessions are grouped by holder: a password login's account, or a
// device token. A holder keeps at most `per_holder` of them; one more
// drops that holder's session unused longest, so however often one
// account logs in, no other account (nor any device) loses a session. The
// table is bounded by the holders times per_holder; expired sessions are
// dropped when their holder logs in again, when they are used, and in a
// sweep whenever the table has doubled.
//
// A password login's session ends after `idle` without use; a device
// token's does not (the device holds its token anyway): it ends with its
// token.
//
// With a SessionStore every change is handed to it (the store only queues
// it), so the table can be restored after a restart; the last use is
// handed on at most every touch_step() per session, and all of it by
// flush_uses(). The store's times are wall-clock times, the table's
// steady ones.
//
// The table remembers why each of the last kMaxEnded sessions ended, for
// a page that asks about its cookie.
//
// Not thread-safe: its owner (HttpAuth) holds a lock around every call.
class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEnded = 4096;

  struct Session {
    std::string user;
    std::string entry;   // what it depends on (a digest)
    std::string device;  // the device token's name, "" for a password login
    std::int64_t created_at = 0;  // ms since 1970
    Clock::time_point last_used;
    Clock::time_point stored_use;  // last_used as the store has it
  };

  // store may be null (nothing outlives the process); it must outlive the
  // table.
  SessionTable(std::size_t per_holder, Clock::duration idle, SessionStore* store = nullptr);

  // Adds the session key for user, depending on entry, made by the device
  // token called device ("" for a password login).
  void add(const std::string& key, const std::string& user, const std::string& entry,
           const std::string& device, Clock::time_point now);
  // Takes the sessions a store kept (before any other call): those whose
  // idle time ran out meanwhile are dropped, from the store too.
  void restore(const std::vector<StoredSession>& stored, Clock::time_point now);
  // The user of the live session key (its idle time starts again), or
  // nullopt; an expired session is dropped.
  std::optional<std::string> use(const std::string& key, Clock::time_point now);
  // Ends the session key (logged out); false when there was none.
  bool remove(const std::string& key);
  // Ends every session for which why(session) is not "" (the reason it
  // ends); returns how many.
  std::size_t retain(const std::function<std::string(const Session& session)>& why);
  // Hands every last use the store does not have yet to the store.
  void flush_uses();

  // Why the session key ended ("logged out", "unused for 12 h", ...), or ""
  // when the table does not know it.
  std::string end_reason(const std::string& key) const;

  std::size_t size() const { return sessions_.size(); }
  // The sessions user holds now by password logins (expired ones not yet
  // dropped included).
  std::size_t sessions_of(const std::string& user) const;
  // The store is handed a session's use once it is this much newer than
  // what the store has: a restart may count a session unused for up to
  // this much longer than it was.
  Clock::duration touch_step() const { return touch_step_; }

 private:
  using Iterator = std::unordered_map<std::string, Session>::iterator;
  static std::string holder_of(const Session& session);
  bool expired(const Session& session, Clock::time_point now) const;
  void erase(Iterator session, const std::string& reason);
  // Drops holder's expired sessions, then, at the limit, the one unused longest.
  void make_room_for(const std::string& holder, Clock::time_point now);
  void sweep(Clock::time_point now);
  void note_end(const std::string& key, const std::string& reason);
  std::int64_t wall_ms(Clock::time_point at) const;

  const std::size_t per_holder_;
  const Clock::duration idle_;
  const Clock::duration touch_step_;
  SessionStore* const store_;
  std::unordered_map<std::string, Session> sessions_;                            // key -> session
  std::unordered_map<std::string, std::unordered_set<std::string>> by_holder_;  // holder -> keys
  std::size_t sweep_at_ = 1024;
  std::unordered_map<std::string, std::string> ended_;  // key -> why it ended
  std::deque<std::string> ended_order_;                 // keys of ended_, oldest first
};

// A length of time as a person reads it: "12 h", "90 min", "45 s".
std::string duration_text(std::chrono::seconds length);
