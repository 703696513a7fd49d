#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// Credential fields ("user/password") that one credential table accepted,
// remembered so that a thousand displays of one account logging in at once
// (after a restart or a network blip) cost one password hash, not a
// thousand on every core while updaters wait for a CPU.
//
// Why it is safe:
// - Only the exact field that verified is remembered, as HMAC-SHA-256
//   keyed with a random secret of this object (never the password, never
//   an unkeyed digest): a field that differs by a byte, another user's
//   field with the same password, or a field verified by an earlier table
//   maps to another key. recall() never accepts what was not verified;
//   every other field takes the full check, within the login limits.
// - One object belongs to one credential table and goes with it: a reload
//   starts with an empty one, and a check that ran against the old table
//   can only remember into the old one, so what a reload changed is never
//   recalled. Within one table an account cannot change.
// - What may be done with the account (its modes) is still asked of the
//   table at each login; recall() says only that the password was right.
// - At most `capacity` fields are kept; the oldest goes first. Only right
//   passwords are remembered, so filling it takes that many real accounts.
// What is given up: someone who can read the server's memory (secret and
// keys) can test guesses at SHA-256 speed instead of the hash's, for the
// accounts that logged in since the last reload.
//
// Thread-safe: any number of login threads at once. Its mutex is a leaf of
// the lock order (docs/architecture.md): taken alone, for a lookup or an
// insert, never during a password check.
class VerifiedLogins {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  // A new random secret (from the kernel's generator; aborts without one,
  // as a guessable secret would be worse than none).
  explicit VerifiedLogins(std::size_t capacity = kDefaultCapacity);
  VerifiedLogins(const VerifiedLogins&) = delete;
  VerifiedLogins& operator=(const VerifiedLogins&) = delete;

  // The user of field if exactly this field was remembered, else nullopt.
  std::optional<std::string> recall(const std::string& field) const;
  // field verified as user's (against this object's table): remembered,
  // the oldest field dropped when capacity is reached.
  void remember(const std::string& field, const std::string& user);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  // HMAC-SHA-256 of field under secret_, 32 bytes.
  std::string key_of(const std::string& field) const;

  const std::size_t capacity_;
  std::string secret_;  // 32 random bytes, set once
  mutable std::mutex mutex_;  // guards the two below
  std::unordered_map<std::string, std::string> users_;  // key -> user
  std::deque<std::string> order_;  // keys, oldest first
};
