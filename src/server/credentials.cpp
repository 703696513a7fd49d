#include "server/credentials.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>

#include "io/unique_fd.h"

namespace {

const char* const kSchemes[] = {"$y$", "$2b$", "$2y$", "$6$"};

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// crypt_rn of password with setting (a hash or a salt), or "" when the
// library refuses. crypt_data is 32 KiB, so each call gets its own on the
// heap; that also makes the call safe on any number of threads.
std::string crypt_text(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (result == nullptr || result[0] == '*') return "";
  return result;
}

// The setting part of a hash: everything up to its last '$'.
std::string setting_part(const std::string& hash) {
  return hash.substr(0, hash.rfind('$'));
}

// Compares every byte of stored whatever the candidate holds, so the time
// taken does not tell how much of it matched.
bool constant_time_equal(const std::string& candidate, const std::string& stored) {
  unsigned char difference = candidate.size() == stored.size() ? 0 : 1;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const char c = i < candidate.size() ? candidate[i] : '\0';
    difference |= static_cast<unsigned char>(c ^ stored[i]);
  }
  return difference == 0;
}

std::string random_text() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: a guessable dummy would be worse
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
}

bool blank_line(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

std::string where(const std::string& name, int line_number) {
  return name + ":" + std::to_string(line_number) + ": ";
}

}  // namespace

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
  if (!known || crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK) return false;
  // A truncated or padded hash passes crypt_checksalt but could never match;
  // crypt of anything with it must give a hash of the very same shape.
  const std::string probe = crypt_text("", hash);
  return !probe.empty() && probe.size() == hash.size() && setting_part(probe) == setting_part(hash);
}

std::string credentials_path_from_environment() {
  const char* path = std::getenv("ORDERBOARD_CREDENTIALS");
  return path != nullptr ? path : kDefaultCredentialsPath;
}

CredentialTable CredentialTable::load(const std::string& path, std::ostream& warnings) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw CredentialError(path + ": cannot open: " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw CredentialError(path + ": cannot read: " + std::strerror(errno));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CredentialError(path + ": cannot read: " + std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  CredentialTable table = parse(content, path);
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    warnings << "Warning: " << path
             << " can be read by group or others; password hashes can be attacked offline\n";
  }
  return table;
}

CredentialTable CredentialTable::parse(const std::string& content, const std::string& name) {
  CredentialTable table;
  std::size_t start = 0;
  for (int line_number = 1; start < content.size(); ++line_number) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    if (blank_line(line) || line[0] == '#') continue;

    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      throw CredentialError(where(name, line_number) + "expected username:hash");
    }
    const std::string user = line.substr(0, colon);
    const std::string hash = line.substr(colon + 1);
    if (!valid_user_name(user)) {
      throw CredentialError(where(name, line_number) +
                            "invalid user name (empty, or with '/', '|', a blank or a control "
                            "character)");
    }
    if (table.has_user(user)) {
      throw CredentialError(where(name, line_number) + "duplicate user name " + user);
    }
    if (!acceptable_hash(hash)) {
      throw CredentialError(where(name, line_number) + "unsupported or malformed hash for user " +
                            user + " (use yescrypt, bcrypt or sha512-crypt)");
    }
    table.hashes.emplace(user, hash);
    table.users.push_back(user);
  }
  if (table.users.empty()) throw CredentialError(name + ": no accounts");
  // A refusal of an unknown user costs one hash of the first account's
  // scheme and cost, like the refusal of a wrong password.
  table.dummy_hash = crypt_text(random_text(), table.hashes.at(table.users.front()));
  return table;
}

bool CredentialTable::check_credentials(const std::string& field) const {
  const std::size_t slash = field.find('/');
  const std::string user = field.substr(0, slash);
  const std::string password = slash == std::string::npos ? "" : field.substr(slash + 1);
  const auto account = hashes.find(user);
  const std::string& stored = account != hashes.end() ? account->second : dummy_hash;
  // crypt reads the password up to its first NUL; one with a NUL in it must
  // not pass as its prefix.
  const bool usable = slash != std::string::npos && !password.empty() &&
                      password.find('\0') == std::string::npos && account != hashes.end();
  const bool match = constant_time_equal(crypt_text(password, stored), stored);
  return usable && match;
}
