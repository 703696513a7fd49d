/*
 * Edits a credential file's entries in memory, each a line of user, password hash and optional
 * modes separated by colons. The edits rebuild the line list in file_, carrying other lines over
 * unchanged and in order; the caller must still call write() to store them.
 */
#include "auth/credential_file.h"

#include <cstring>
#include <utility>

#include "auth/credentials.h"
#include "auth/password_hash.h"

namespace {

std::string with_reason(const std::string& text, int error) {
  return text + ": " + std::strerror(error);
}

// The length test keeps the index below in range, and the colon test keeps user "ann" from
// matching "anna:...".
bool is_entry_of(const std::string& line, const std::string& user) {
  return line.size() > user.size() && line.compare(0, user.size(), user) == 0 &&
         line[user.size()] == ':';
}

// The modes field of an entry line ("" without one).
std::string modes_field(const std::string& line) {
  const std::size_t first = line.find(':');
  // Without a first colon the second search is skipped, since npos + 1 would wrap to 0.
  // "ann:HASH:updater" gives "updater", "ann:HASH" gives "".
  const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
  return second == std::string::npos ? "" : line.substr(second + 1);
}

}  // namespace

CredentialFile CredentialFile::read(const std::string& path, bool missing_ok) {
  return CredentialFile(LineFile::read(path, missing_ok));
}

void CredentialFile::check_user_name(const std::string& user) {
  if (!valid_user_name(user)) {
    throw CredentialRefused(
        "user name must not be empty nor contain ':', '/', '|', a blank or a control character");
  }
}

void CredentialFile::check_password(const std::string& password) {
  if (password.empty()) throw CredentialRefused("password must not be empty");
  if (password.find('|') != std::string::npos) {
    throw CredentialRefused("password must not contain '|'");
  }
  if (password.find('\0') != std::string::npos) {
    throw CredentialRefused("password must not contain a NUL byte");
  }
}

bool CredentialFile::set_password(const std::string& user, const std::string& password,
                                  const std::optional<std::string>& modes) {
  check_user_name(user);
  check_password(password);
  bool updater = true, display = true;
  // Only validity matters here: the parsed flags are dropped and the text is stored as given.
  if (modes && !parse_account_modes(*modes, updater, display)) {
    throw CredentialRefused("modes must be updater, display or updater,display");
  }
  std::string entry;
  // Hashing comes before the loop moves lines out of file_, so a failure leaves the entries
  // intact.
  try {
    entry = user + ":" + PasswordHash::hash(password, kScheme);
  } catch (const PasswordHash::HashError& e) {
    throw CredentialFileError(with_reason("cannot hash the password", e.error_number()));
  }
  std::vector<std::string> kept;
  bool replaced = false;
  for (auto& line : file_.lines()) {
    if (!is_entry_of(line, user)) {
      kept.push_back(std::move(line));
    } else if (!replaced) {
      // No modes given means the entry keeps its own. Only the user's first line is replaced;
      // later duplicates are dropped.
      const std::string kept_modes = modes ? *modes : modes_field(line);
      kept.push_back(kept_modes.empty() ? entry : entry + ":" + kept_modes);
      replaced = true;
    }
  }
  if (!replaced) kept.push_back(modes ? entry + ":" + *modes : entry);
  file_.lines() = std::move(kept);
  return replaced;
}

bool CredentialFile::remove_user(const std::string& user) {
  std::vector<std::string> kept;
  for (const auto& line : file_.lines()) {
    if (!is_entry_of(line, user)) kept.push_back(line);
  }
  // Compared before the move below, which replaces the old list.
  const bool found = kept.size() != file_.lines().size();
  file_.lines() = std::move(kept);
  return found;
}

std::optional<std::string> CredentialFile::modes_of(const std::string& user) const {
  for (const auto& line : file_.lines()) {
    // "" means an entry without modes, nullopt no entry at all.
    if (is_entry_of(line, user)) return modes_field(line);
  }
  return std::nullopt;
}
