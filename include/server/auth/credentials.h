#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exceptions.h"
#include "message.h"

// The accounts that may log in, loaded once from a credential file and
// read-only afterwards, so any number of threads may check logins at once.
//
// File format: one account per line, "username:hash" or
// "username:hash:modes", where modes is "updater", "display" or both with a
// comma ("updater,display"): the client modes the account may log in with
// (without the field, both). Lines starting with '#' and blank lines are
// ignored; a line may not start with a UTF-8 byte-order mark. A hash is a crypt(3) string of yescrypt ("$y$"), bcrypt ("$2b$",
// "$2y$") or sha512-crypt ("$6$") that libxcrypt considers sound.

// The credential file cannot be used. what() is "FILE:LINE: reason" or
// "FILE: reason", to be printed after "Error: ".
class CredentialError : public Exception {
 public:
  using Exception::Exception;
};

// Where the server looks for its credential file when ORDERBOARD_CREDENTIALS
// is unset.
constexpr const char* kDefaultCredentialsPath = "/etc/orderboard/credentials";

// True for a user name the table accepts: non-empty, and without ':', '/',
// '|', a blank (space or tab) or a control character (below 0x20, 0x7f).
bool valid_user_name(const std::string& name);

// True for a hash the table accepts: one of the schemes above, which
// crypt_checksalt calls sound, and shaped as crypt itself would produce it.
bool acceptable_hash(const std::string& hash);

// Where the server takes its credential file from: ORDERBOARD_CREDENTIALS
// if set, else kDefaultCredentialsPath.
std::string credentials_path_from_environment();

// The modes field as the set it names: true for "updater", "display",
// "updater,display" and "display,updater" (each mode once), with updater
// and display set accordingly; false for anything else.
bool parse_account_modes(const std::string& field, bool& updater, bool& display);

class CredentialTable {
 public:
  // Reads and checks the whole file; all or nothing. Throws CredentialError
  // for a missing or unreadable file, one that is not a regular file (it
  // is opened without waiting, so a FIFO is refused, not waited on) or is
  // larger than 16 MiB, and for a file that someone other than the
  // server's user and root could change: one owned by another user, one
  // that group or others may write ("FILE: writable by others": anyone
  // could add an account), or one in a folder, anywhere up to /, that
  // another user owns or that group or others may write without the sticky
  // bit (they could put another file in its place). Then for a malformed
  // line (a byte-order mark included), a refused hash or modes field, a
  // duplicate user name, or a file without accounts. A file that group or
  // others may read yields one warning line on warnings; loading goes on.
  // `accounts check` and the server both load through here.
  static CredentialTable load(const std::string& path, std::ostream& warnings);

  // The same checks on text already read; name stands for the file in
  // error texts. Gives no permission warning.
  static CredentialTable parse(const std::string& content, const std::string& name);

  // What check() found out about a credential field.
  struct Check {
    bool accepted = false;
    // The field names an account (accepted or not). When it does not, the
    // name part may be a password typed in the wrong place: an audit line
    // shows only its size.
    bool known_user = false;
    // The password was right but the account may not use the mode asked
    // for; the peer is told no more than for a wrong password.
    bool mode_refused = false;
    std::string user;  // the field up to its first '/' ("" without one)
    // When accepted: the account's entry (entry_of) in this table, the one
    // the password was checked against, for a session to be compared with
    // later tables.
    std::string entry;
  };

  // Whether field is "user/password" for an account of the table: split at
  // the first '/', the user looked up exactly, the password verified against
  // its hash. Nothing is trimmed or case-folded. An unknown user is verified
  // against a dummy hash of the costliest scheme and cost in the table, and
  // hashes are compared in constant time, so a refusal takes about as long
  // whichever part was wrong and whichever account was guessed at.
  // A login in mode is accepted only if the account allows that mode;
  // ClientMode::INVALID checks the password alone.
  Check check(const std::string& field, ClientMode mode = ClientMode::INVALID) const;
  // check(field).accepted.
  bool check_credentials(const std::string& field) const;

  // What a session logged in as user depends on: its hash and modes, as
  // one text to compare with another table's; nullopt for no such user. A
  // reload ends the sessions whose entry changed.
  std::optional<std::string> entry_of(const std::string& user) const;
  // True when user is an account that may log in with mode.
  bool allows(const std::string& user, ClientMode mode) const;

  // The cost key (PasswordHash::cost_key) of the dummy hash: that of the
  // account whose hash took longest to verify when the table was loaded.
  std::string dummy_cost_key() const;

  std::size_t size() const { return hashes.size(); }
  bool has_user(const std::string& name) const { return hashes.count(name) != 0; }
  // The user names in file order.
  const std::vector<std::string>& get_users() const { return users; }

 private:
  CredentialTable() = default;
  // The hash of table's whose scheme and cost take longest to verify.
  static std::string costliest_hash(const CredentialTable& table);

  std::unordered_map<std::string, std::string> hashes;  // user name -> hash
  struct Modes {
    bool updater = true;
    bool display = true;
  };
  std::unordered_map<std::string, Modes> modes;  // user name -> modes allowed
  std::vector<std::string> users;
  std::string dummy_hash;
};
