#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

// The page login sessions, keyed by their token's digest: each with its
// user, the account entry it logged in with and its last use. An account
// holds at most `per_account` of them; one more drops that account's
// session unused longest, so however often one account logs in, no other
// account loses a session. The table is bounded by the accounts times
// per_account; expired sessions are dropped when their account logs in
// again, when they are used, and in a sweep whenever the table has doubled.
//
// Not thread-safe: its owner (HttpAuth) holds a lock around every call.
class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;

  SessionTable(std::size_t per_account, Clock::duration idle);

  // Adds the session key for user, logged in with the account entry.
  void add(const std::string& key, const std::string& user, const std::string& entry,
           Clock::time_point now);
  // The user of the live session key (its idle time starts again), or
  // nullopt; an expired session is dropped.
  std::optional<std::string> use(const std::string& key, Clock::time_point now);
  // Drops the session key; false when there was none.
  bool remove(const std::string& key);
  // Drops every session for which keep(user, entry) is false; returns how
  // many.
  std::size_t retain(const std::function<bool(const std::string& user, const std::string& entry)>& keep);

  std::size_t size() const { return sessions_.size(); }
  // The sessions user holds now (expired ones not yet dropped included).
  std::size_t sessions_of(const std::string& user) const;

 private:
  struct Session {
    std::string user;
    std::string entry;
    Clock::time_point last_used;
  };
  void erase(std::unordered_map<std::string, Session>::iterator session);
  // Drops user's expired sessions, then, at the limit, the one unused longest.
  void make_room_for(const std::string& user, Clock::time_point now);
  void sweep(Clock::time_point now);

  const std::size_t per_account_;
  const Clock::duration idle_;
  std::unordered_map<std::string, Session> sessions_;                        // key -> session
  std::unordered_map<std::string, std::unordered_set<std::string>> by_user_;  // user -> keys
  std::size_t sweep_at_ = 1024;
};
