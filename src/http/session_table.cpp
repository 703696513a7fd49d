#include "http/session_table.h"

#include <algorithm>

SessionTable::SessionTable(std::size_t per_account, Clock::duration idle)
    : per_account_(std::max<std::size_t>(1, per_account)), idle_(idle) {}

void SessionTable::erase(std::unordered_map<std::string, Session>::iterator session) {
  const auto keys = by_user_.find(session->second.user);
  if (keys != by_user_.end()) {
    keys->second.erase(session->first);
    if (keys->second.empty()) by_user_.erase(keys);
  }
  sessions_.erase(session);
}

void SessionTable::make_room_for(const std::string& user, Clock::time_point now) {
  const auto keys = by_user_.find(user);
  if (keys == by_user_.end()) return;
  // A copy: erase changes the set.
  const std::unordered_set<std::string> held = keys->second;
  std::optional<std::unordered_map<std::string, Session>::iterator> oldest;
  std::size_t live = 0;
  for (const std::string& key : held) {
    const auto session = sessions_.find(key);
    if (now - session->second.last_used >= idle_) {
      erase(session);
      continue;
    }
    ++live;
    if (!oldest || session->second.last_used < (*oldest)->second.last_used) oldest = session;
  }
  if (live >= per_account_ && oldest) erase(*oldest);
}

void SessionTable::sweep(Clock::time_point now) {
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    const auto next = std::next(session);
    if (now - session->second.last_used >= idle_) erase(session);
    session = next;
  }
  // Sweeping again only once the table has doubled keeps the cost per login
  // constant.
  sweep_at_ = std::max<std::size_t>(1024, 2 * sessions_.size());
}

void SessionTable::add(const std::string& key, const std::string& user, const std::string& entry,
                       Clock::time_point now) {
  if (sessions_.size() >= sweep_at_) sweep(now);
  make_room_for(user, now);
  const auto existing = sessions_.find(key);
  if (existing != sessions_.end()) erase(existing);
  sessions_.emplace(key, Session{user, entry, now});
  by_user_[user].insert(key);
}

std::optional<std::string> SessionTable::use(const std::string& key, Clock::time_point now) {
  const auto session = sessions_.find(key);
  if (session == sessions_.end()) return std::nullopt;
  if (now - session->second.last_used >= idle_) {
    erase(session);
    return std::nullopt;
  }
  session->second.last_used = now;
  return session->second.user;
}

bool SessionTable::remove(const std::string& key) {
  const auto session = sessions_.find(key);
  if (session == sessions_.end()) return false;
  erase(session);
  return true;
}

std::size_t SessionTable::retain(
    const std::function<bool(const std::string& user, const std::string& entry)>& keep) {
  std::size_t dropped = 0;
  for (auto session = sessions_.begin(); session != sessions_.end();) {
    const auto next = std::next(session);
    if (!keep(session->second.user, session->second.entry)) {
      erase(session);
      ++dropped;
    }
    session = next;
  }
  return dropped;
}

std::size_t SessionTable::sessions_of(const std::string& user) const {
  const auto keys = by_user_.find(user);
  return keys == by_user_.end() ? 0 : keys->second.size();
}
