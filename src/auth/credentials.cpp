/*
 * Turns a file of username:hash lines, with an optional third field of modes, into a table and
 * answers whether a user/password field is right for a client mode. load reads the file, refuses
 * it for its owner or permissions and hands the text to parse, which fills hashes, modes and users
 * in step or throws CredentialError at the first bad line. parse ends by hashing random text at
 * the dearest cost found among the accounts. check verifies unknown users against that dummy hash,
 * so it relies on a table that parse has completed.
 */
#include "auth/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "auth/password_hash.h"
#include "auth/secret_bytes.h"
#include "auth/file_text.h"
#include "util/hex.h"

namespace {

const char* const kSchemes[] = {"$y$", "$2b$", "$2y$", "$6$"};

// A text shorter than the prefix compares unequal, so no length check is needed first.
bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string random_text() {
  // No randomness aborts: a guessable dummy would be worse.
  return Util::hex_encode(kernel_random_bytes(16));
}

bool blank_line(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

std::string where(const std::string& name, int line_number) {
  return name + ":" + std::to_string(line_number) + ": ";
}

}  // namespace

// ':' separates the fields of the file and '/' ends the name in a login field, so a name holding
// either could not be read back. Bytes from 0x80 up pass, which admits UTF-8 names; the cast
// matters there, since a signed char such as 0xc3 would be negative and count as below 0x20.
bool valid_user_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == ' ' || c == ':' || c == '/' || c == '|') return false;
  }
  return true;
}

bool acceptable_hash(const std::string& hash) {
  bool known = false;
  for (const char* scheme : kSchemes) known = known || starts_with(hash, scheme);
  return known && PasswordHash::sound(hash);
}

// Only an unset variable gives the default: one that is set but empty is returned as the empty
// path.
std::string credentials_path_from_environment() {
  const char* path = std::getenv("ORDERBOARD_CREDENTIALS");
  return path != nullptr ? path : kDefaultCredentialsPath;
}

CredentialTable CredentialTable::load(const std::string& path, std::ostream& warnings) {
  const Auth::FileRead read = Auth::read_regular_file(path);
  if (read.failure != Auth::ReadFailure::kNone) {
    throw CredentialError(path + ": " + Auth::failure_text(read));
  }
  // Whoever could change the file could add an account: refused before its
  // content is even looked at.
  const std::string untrusted = Auth::untrusted_reason(path, read.info);
  if (!untrusted.empty()) throw CredentialError(path + ": " + untrusted);
  CredentialTable table = parse(read.text, path);
  // Group and other write bits were refused above, so what is left here is read or execute access:
  // 0640 warns, 0600 does not.
  if ((read.info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    warnings << "Warning: " << path
             << " can be read by group or others; password hashes can be attacked offline\n";
  }
  return table;
}

// One bad line rejects the whole content, so no caller gets a table with some accounts left out.
// name is used for messages only.
CredentialTable CredentialTable::parse(const std::string& content, const std::string& name) {
  CredentialTable table;
  int line_number = 0;
  for (const std::string& line : Auth::split_lines(content)) {
    ++line_number;
    // Tested before the comment check, because a mark in front of '#' would make a comment look
    // like an entry.
    if (Auth::starts_with_byte_order_mark(line)) {
      throw CredentialError(where(name, line_number) +
                            "byte-order mark (save the file as UTF-8 without one)");
    }
    // The blank test comes first, so line[0] is read only when the line has a character. '#'
    // counts in the first column only.
    if (blank_line(line) || line[0] == '#') continue;

    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      throw CredentialError(where(name, line_number) + "expected username:hash");
    }
    const std::string user = line.substr(0, colon);
    // A crypt hash has no ':', so a second one starts the modes field.
    const std::size_t modes_colon = line.find(':', colon + 1);
    // For "ann:H:display" colon is 3 and modes_colon is 5, so the hash is the 1 character from
    // position 4. Without a second colon the hash runs to the end of the line.
    const std::string hash = line.substr(colon + 1, modes_colon == std::string::npos
                                                         ? std::string::npos
                                                         : modes_colon - colon - 1);
    // Keeps the defaults of Modes when the line has no modes field. A field that is there but
    // empty, as in "ann:H:", is refused.
    Modes allowed;
    if (modes_colon != std::string::npos &&
        !parse_account_modes(line.substr(modes_colon + 1), allowed.updater, allowed.display)) {
      throw CredentialError(where(name, line_number) + "invalid modes for user " + user +
                            " (use updater, display or updater,display)");
    }
    if (!valid_user_name(user)) {
      throw CredentialError(where(name, line_number) +
                            "invalid user name (empty, or with '/', '|', a blank or a control "
                            "character)");
    }
    // emplace below would silently keep the first entry, leaving the second line without effect.
    if (table.has_user(user)) {
      throw CredentialError(where(name, line_number) + "duplicate user name " + user);
    }
    if (!acceptable_hash(hash)) {
      throw CredentialError(where(name, line_number) + "unsupported or malformed hash for user " +
                            user + " (use yescrypt, bcrypt or sha512-crypt)");
    }
    // The three containers change together: modes.at and hashes.at elsewhere count on a user in
    // one being in the others.
    table.hashes.emplace(user, hash);
    table.modes.emplace(user, allowed);
    table.users.push_back(user);
  }
  // costliest_hash takes the first user as its starting point, so an empty table must not reach
  // it.
  if (table.users.empty()) throw CredentialError(name + ": no accounts");
  // A refusal of an unknown user costs what the dearest account costs, so
  // that its time does not tell that the name is unknown.
  table.dummy_hash = PasswordHash::hash_with_setting(random_text(), costliest_hash(table));
  return table;
}

std::string CredentialTable::costliest_hash(const CredentialTable& table) {
  // Schemes differ too much for their cost parameters to be compared, so
  // each distinct scheme and cost is timed once (the best of two runs, to
  // keep a scheduling hiccup from deciding).
  std::unordered_map<std::string, std::string> by_key;
  // emplace keeps the first hash seen for a key, so a hundred accounts of one scheme and cost need
  // two timing runs, not two hundred.
  for (const std::string& user : table.users) {
    const std::string& hash = table.hashes.at(user);
    by_key.emplace(PasswordHash::cost_key(hash), hash);
  }
  std::string costliest = table.hashes.at(table.users.front());
  auto longest = std::chrono::steady_clock::duration::zero();
  for (const auto& entry : by_key) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 2; ++run) {
      const auto start = std::chrono::steady_clock::now();
      PasswordHash::hash_with_setting(random_text(), entry.second);
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    if (best > longest) {
      longest = best;
      costliest = entry.second;
    }
  }
  return costliest;
}

std::string CredentialTable::dummy_cost_key() const {
  return PasswordHash::cost_key(dummy_hash);
}

// Spellings are matched exactly, so "updater, display" with a blank fails. The outputs are written
// only when the result is true.
bool parse_account_modes(const std::string& field, bool& updater, bool& display) {
  if (field == "updater" || field == "display") {
    updater = field == "updater";
    display = field == "display";
    return true;
  }
  if (field == "updater,display" || field == "display,updater") {
    updater = display = true;
    return true;
  }
  return false;
}

// Each allowed mode gets its own colon, so a user with both gives hash:updater:display, whichever
// order the file had. A change of hash or modes therefore changes this text. An unknown user gives
// nullopt.
std::optional<std::string> CredentialTable::entry_of(const std::string& user) const {
  const auto account = hashes.find(user);
  if (account == hashes.end()) return std::nullopt;
  const Modes& allowed = modes.at(user);
  return account->second + (allowed.updater ? ":updater" : "") + (allowed.display ? ":display" : "");
}

// An unknown user is allowed nothing; a known one is held back only for the updater and display
// modes.
bool CredentialTable::allows(const std::string& user, ClientMode mode) const {
  const auto found = modes.find(user);
  if (found == modes.end()) return false;
  return mode == ClientMode::UPDATER ? found->second.updater
         : mode == ClientMode::DISPLAY ? found->second.display
                                       : true;
}

// The first '/' splits the field, so a password may contain more of them: "ann/pa/ss" is user ann
// with password pa/ss. The hash is computed on each path through here, and the reasons for refusal
// are combined only afterwards; an early return would make the response time tell them apart.
CredentialTable::Check CredentialTable::check(const std::string& field, ClientMode mode) const {
  const std::size_t slash = field.find('/');
  Check result;
  // Without a '/' the whole field may be a password: it is no user name.
  if (slash != std::string::npos) result.user = field.substr(0, slash);
  const std::string password = slash == std::string::npos ? "" : field.substr(slash + 1);
  const auto account = slash == std::string::npos ? hashes.end() : hashes.find(result.user);
  result.known_user = account != hashes.end();
  const std::string& stored = result.known_user ? account->second : dummy_hash;
  // Keeps a match against the dummy hash from ever counting as a login, and refuses an empty
  // password even if the stored hash matches it.
  const bool usable = result.known_user && !password.empty();
  const bool match = PasswordHash::verify(password, stored);
  // Checked after the hash, so that a refused mode costs the same time.
  bool allowed = true;
  // INVALID skips the mode test. The known_user condition also guards modes.at, which throws for a
  // missing name.
  if (result.known_user && mode != ClientMode::INVALID) {
    const Modes& account_modes = modes.at(result.user);
    allowed = mode == ClientMode::UPDATER ? account_modes.updater : account_modes.display;
  }
  result.accepted = usable && match && allowed;
  // Set only when the password was right, so a refused mode is not revealed to someone who merely
  // guesses names.
  result.mode_refused = usable && match && !allowed;
  // The dereference is sound because accepted implies a known user, for whom entry_of has a value.
  if (result.accepted) result.entry = *entry_of(result.user);
  return result;
}

bool CredentialTable::check_credentials(const std::string& field) const {
  return check(field).accepted;
}
