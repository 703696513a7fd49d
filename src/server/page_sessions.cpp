/*
 * Picks the folder for login session state, then loads the key from it and opens the store, in the
 * database when there is one.
 */
#include "page_sessions.h"

#include "auth/secret_key.h"
#include "server/settings.h"

namespace {

// "a/b.db" gives "a", "/b.db" gives "/" and "b.db" gives ".": never empty, which back() in
// in_folder relies on.
std::string folder_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string in_folder(const std::string& folder, const char* name) {
  return folder + (folder.back() == '/' ? "" : "/") + name;
}

}  // namespace

std::optional<std::string> state_directory_setting(const std::optional<std::string>& database) {
  auto directory = setting_text("ORDERBOARD_STATE_DIRECTORY");
  if (directory && directory->empty()) throw SettingError("ORDERBOARD_STATE_DIRECTORY: must not be empty");
  if (directory) return directory;
  if (database) return folder_of(*database);
  return std::nullopt;
}

PageSessions open_page_sessions(const std::optional<std::string>& state_directory,
                                const std::optional<std::string>& database, std::mutex* write_turn) {
  PageSessions sessions;
  if (!state_directory) return sessions;
  sessions.keeping.key = SecretKey::load_or_create(in_folder(*state_directory, SecretKey::kFileName));
  // write_turn is dereferenced only with a database; without one it may be null.
  sessions.store = database ? SessionStore::in_database(*database, *write_turn)
                            : SessionStore::in_file(in_folder(*state_directory, SessionStore::kFileName));
  // A borrowed pointer: it survives a move of sessions, but not the end of the store.
  sessions.keeping.store = sessions.store.get();
  return sessions;
}
