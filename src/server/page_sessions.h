#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/http_auth.h"
#include "store/session_store.h"

// What keeps the pages' login sessions across a restart, made from the
// settings at start: the session key in the state directory, and the
// sessions' table in the order database or, without one, in a file of
// their own in the state directory. Without a state directory sessions
// live in memory only and a restart ends them.
struct PageSessions {
  std::unique_ptr<SessionStore> store;  // null: in memory only
  SessionKeeping keeping;               // the key and store.get()
};

// ORDERBOARD_STATE_DIRECTORY, else the database's folder, else nullopt.
// Throws SettingError for an empty setting.
std::optional<std::string> state_directory_setting(const std::optional<std::string>& database);

// The key and the store for state_directory (nothing without one); with a
// database, write_turn is its OrderStore's. Throws SecretKeyError for a
// key file that cannot be used, Sqlite::Error for a sessions table or file
// that cannot be.
PageSessions open_page_sessions(const std::optional<std::string>& state_directory,
                                const std::optional<std::string>& database, std::mutex* write_turn);
