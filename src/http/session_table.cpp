/*
 * Keeps login sessions in memory, found by key and grouped by holder, an account or a device
 * token. Every removal runs through erase, which keeps the session map, the holder index, the
 * optional store and the notes on ended sessions in step. Idle password sessions go when next
 * used, at a login of their holder or in a sweep; device sessions have no idle limit. Times are
 * kept on Clock and become wall-clock milliseconds for the store, from which restore computes them
 * back.
 */
#include "http/session_table.h"

#include <algorithm>

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A password session's last use reaches the store at least this often.
constexpr std::chrono::seconds kLongestTouchStep{60};

std::int64_t system_ms() {
  return duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Uses the largest unit that divides evenly: 7200 s gives "2 h", 5400 s "90 min" and 90 s "90 s".
std::string duration_text(std::chrono::seconds length) {
  const auto seconds = length.count();
  if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

// A limit of 0 counts as 1, so a new login always has a place. The touch step is an eighth of the
// idle time, at most a minute: 4 minutes idle give 30 s, an hour gives 60 s.
SessionTable::SessionTable(std::size_t per_holder, Clock::duration idle, SessionStore* store)
    : per_holder_(std::max<std::size_t>(1, per_holder)),
      idle_(idle),
      touch_step_(std::min<Clock::duration>(idle / 8, kLongestTouchStep)),
      store_(store) {}

std::string SessionTable::holder_of(const Session& session) {
  // A name cannot hold '/', so the two kinds never meet.
  return session.device.empty() ? session.user : "/device/" + session.device;
}

// The limit itself counts as expired.
bool SessionTable::expired(const Session& session, Clock::time_point now) const {
  return session.device.empty() && now - session.last_used >= idle_;
}

// Measures how long ago the time was and takes that off the wall clock: 5 s ago gives the current
// milliseconds minus 5000.
std::int64_t SessionTable::wall_ms(Clock::time_point at) const {
  return system_ms() - duration_cast<milliseconds>(Clock::now() - at).count();
}

void SessionTable::note_end(const std::string& key, const std::string& reason) {
  if (ended_.size() >= kMaxEnded) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
  // A key still noted keeps its first reason and is not queued again, so ended_ and ended_order_
  // hold the same keys.
  if (ended_.emplace(key, reason).second) ended_order_.push_back(key);
}

// The map entry must go last: the steps before it still read the key and the session through the
// iterator.
void SessionTable::erase(Iterator session, const std::string& reason) {
  const auto keys = by_holder_.find(holder_of(session->second));
  if (keys != by_holder_.end()) {
    keys->second.erase(session->first);
    if (keys->second.empty()) by_holder_.erase(keys);
  }
  if (store_ != nullptr) store_->remove(session->first);
  note_end(session->first, reason);
  sessions_.erase(session);
}

// Drops the holder's expired sessions, then at most one live one, the least recently used. With a
// limit of 3 and 3 live, 2 remain and the new login fits.
void SessionTable::make_room_for(const std::string& holder, Clock::time_point now) {
  const auto keys = by_holder_.find(holder);
  if (keys == by_holder_.end()) return;
  // A copy: erase changes the set.
  const std::unordered_set<std::string> held = keys->second;
  std::optional<Iterator> oldest;
  std::size_t live = 0;
  for (const std::string& key : held) {
    // Needs no check for a miss: a key listed under a holder is also in sessions_, since both
    // change together.
    const auto session = sessions_.find(key);
    if (expired(session->second, now)) {
      erase(session, "unused for " + duration_text(duration_cast<std::chrono::seconds>(idle_)));
      continue;
    }
    ++live;
    if (!oldest || session->second.last_used < (*oldest)->second.last_used) oldest = session;
  }
  if (live >= per_holder_ && oldest) {
    const bool device = !(*oldest)->second.device.empty();
    erase(*oldest, "more than " + std::to_string(per_holder_) + " logins of this " +
                       (device ? "device token" : "account") + " at once");
  }
}

void SessionTable::sweep(Clock::time_point now) {
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    // Taken first, because erase invalidates the current iterator.
    const auto next = std::next(session);
    if (expired(session->second, now)) {
      erase(session, "unused for " + duration_text(duration_cast<std::chrono::seconds>(idle_)));
    }
    session = next;
  }
  // Sweeping again only once the table has doubled keeps the cost per login
  // constant.
  sweep_at_ = std::max<std::size_t>(1024, 2 * sessions_.size());
}

void SessionTable::add(const std::string& key, const std::string& user, const std::string& entry,
                       const std::string& device, Clock::time_point now) {
  if (sessions_.size() >= sweep_at_) sweep(now);
  Session session{user, entry, device, wall_ms(now), now, now};
  const std::string holder = holder_of(session);
  make_room_for(holder, now);
  // The old session must be erased before the new one is saved: erase removes the key from the
  // store too, and emplace below would not overwrite it.
  const auto existing = sessions_.find(key);
  if (existing != sessions_.end()) erase(existing, "replaced");
  if (store_ != nullptr) {
    store_->save(StoredSession{key, user, entry, device, session.created_at, session.created_at});
  }
  sessions_.emplace(key, std::move(session));
  by_holder_[holder].insert(key);
}

void SessionTable::restore(const std::vector<StoredSession>& stored, Clock::time_point now) {
  const std::int64_t wall_now = wall_ms(now);
  for (const StoredSession& row : stored) {
    // A last use after now (the clock was set back) counts as now.
    const auto age = milliseconds(std::max<std::int64_t>(0, wall_now - row.last_used_at));
    // A row last used 10 minutes ago by the wall clock gets now minus 10 minutes, so idle time
    // runs on while the program is down.
    const Clock::time_point last_used = now - duration_cast<Clock::duration>(age);
    Session session{row.user, row.entry, row.device, row.created_at, last_used, last_used};
    const std::string holder = holder_of(session);
    const auto added = sessions_.emplace(row.key, std::move(session));
    // For a key already in the table, the session in memory wins.
    if (!added.second) continue;
    by_holder_[holder].insert(row.key);
    if (expired(added.first->second, now)) {
      erase(added.first, "unused for " + duration_text(duration_cast<std::chrono::seconds>(idle_)));
    }
  }
  // Holders over the limit (a lower limit since the last run) keep the
  // sessions used last.
  std::vector<std::string> holders;
  // Collected first, because make_room_for can remove entries from by_holder_ during the walk.
  for (const auto& [holder, keys] : by_holder_) {
    if (keys.size() > per_holder_) holders.push_back(holder);
  }
  for (const std::string& holder : holders) {
    // One call drops one live session, so 5 sessions under a limit of 2 take three rounds. The
    // count check keeps operator[] from creating an empty entry.
    while (by_holder_.count(holder) != 0 && by_holder_[holder].size() >= per_holder_ + 1) {
      make_room_for(holder, now);
    }
  }
}

std::optional<std::string> SessionTable::use(const std::string& key, Clock::time_point now) {
  const auto session = sessions_.find(key);
  if (session == sessions_.end()) return std::nullopt;
  if (expired(session->second, now)) {
    erase(session, "unused for " + duration_text(duration_cast<std::chrono::seconds>(idle_)));
    return std::nullopt;
  }
  Session& live = session->second;
  live.last_used = now;
  // Not every use is written: with a step of 60 s and a last stored use at 0 s, a use at 30 s
  // stays in memory and one at 61 s is stored.
  if (store_ != nullptr && now - live.stored_use >= touch_step_) {
    store_->touch(key, wall_ms(now));
    live.stored_use = now;
  }
  return live.user;
}

bool SessionTable::remove(const std::string& key) {
  const auto session = sessions_.find(key);
  if (session == sessions_.end()) return false;
  erase(session, "logged out");
  return true;
}

// An empty answer from why keeps the session; other text ends it and becomes its end reason.
std::size_t SessionTable::retain(const std::function<std::string(const Session& session)>& why) {
  std::size_t dropped = 0;
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    const auto next = std::next(session);
    const std::string reason = why(session->second);
    if (!reason.empty()) {
      erase(session, reason);
      ++dropped;
    }
    session = next;
  }
  return dropped;
}

// Writes the uses that the touch step held back; a second call with no use in between writes
// nothing.
void SessionTable::flush_uses() {
  if (store_ == nullptr) return;
  for (auto& [key, session] : sessions_) {
    if (session.last_used == session.stored_use) continue;
    store_->touch(key, wall_ms(session.last_used));
    session.stored_use = session.last_used;
  }
}

std::string SessionTable::end_reason(const std::string& key) const {
  const auto found = ended_.find(key);
  return found == ended_.end() ? "" : found->second;
}

// Counts password sessions only, as device sessions are filed under another holder, and includes
// expired ones not yet removed.
std::size_t SessionTable::sessions_of(const std::string& user) const {
  const auto keys = by_holder_.find(user);
  return keys == by_holder_.end() ? 0 : keys->second.size();
}
