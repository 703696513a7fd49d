/*
 * Keeps device tokens as SHA-256 digests, one NAME:USER:sha256:HEX line each. DeviceTokens is the
 * lookup side: load and parse refuse a file with a bad line, index files the digests under their
 * first bytes, and find hashes a presented token and searches for the result. DeviceTokenFile is
 * the editing side: it works on the lines of a LineFile, so comments and order survive, and add
 * and remove change those lines in memory. The plain text of a token is never put into the lines.
 */
#include "auth/device_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include "auth/credentials.h"
#include "auth/file_text.h"
#include "util/hex.h"

namespace {

constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kTokenBytes = 32;
// Length of the digest prefix used as lookup key. Two digests may share it, so find still compares
// all 32 bytes.
constexpr std::size_t kLookupBytes = 8;
const char* const kScheme = "sha256";

bool blank_line(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

// Empty fields are kept: "a::b" gives three fields and an empty line gives one. The result thus
// has at least one element, which remove relies on when it reads fields[0].
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return fields;
    start = colon + 1;
  }
}

bool is_token_line(const std::string& line) {
  return !blank_line(line) && line[0] != '#';
}

// The token of one line; "" in problem when it is one, else why not.
DeviceTokens::Token token_of(const std::string& line, std::string& problem) {
  const std::vector<std::string> fields = fields_of(line);
  DeviceTokens::Token token;
  // The count is tested first because the later branches index up to fields[3].
  if (fields.size() != 4) {
    problem = "expected NAME:USER:sha256:HEX";
  } else if (!valid_user_name(fields[0])) {
    problem = "invalid token name (empty, or with '/', '|', a blank or a control character)";
  } else if (!valid_user_name(fields[1])) {
    problem = "invalid user name for token " + fields[0];
  } else if (fields[2] != kScheme) {
    problem = "unsupported digest for token " + fields[0] + " (use sha256)";
  } else if (fields[3].size() != 2 * kDigestBytes || !Util::hex_decode(fields[3], token.digest)) {
    problem = "digest of token " + fields[0] + " is not 64 lower-case hex digits";
  } else {
    // Name and user are set only for a good line, while digest may be filled before a problem is
    // found, so callers must look at problem before using the token.
    token.name = fields[0];
    token.user = fields[1];
  }
  return token;
}

// Throws on failure, as the buffer would otherwise still hold its NUL bytes and give a token that
// can be guessed.
std::string random_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw TokenRefused("no random bytes from the system");
  }
  return bytes;
}

}  // namespace

std::string DeviceTokens::path_beside(const std::string& credentials_path) {
  return credentials_path + ".tokens";
}

DeviceTokens DeviceTokens::load(const std::string& path, std::ostream& warnings) {
  const Auth::FileRead read = Auth::read_regular_file(path);
  // A missing file simply means no tokens. Other open errors, such as a denied permission, throw
  // below, so that existing tokens do not vanish unnoticed.
  if (read.failure == Auth::ReadFailure::kOpen && read.error == ENOENT) return DeviceTokens();
  if (read.failure != Auth::ReadFailure::kNone) {
    throw TokenFileError(path + ": " + Auth::failure_text(read));
  }
  // Whoever could change the file could let any device in as any account.
  const std::string untrusted = Auth::untrusted_reason(path, read.info);
  if (!untrusted.empty()) throw TokenFileError(path + ": " + untrusted);
  DeviceTokens tokens = parse(read.text, path);
  if ((read.info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    warnings << "Warning: " << path << " can be read by group or others; keep it 0600 as the credential file\n";
  }
  return tokens;
}

DeviceTokens DeviceTokens::parse(const std::string& content, const std::string& name) {
  DeviceTokens table;
  table.exists_ = true;
  int line_number = 0;
  for (const std::string& line : Auth::split_lines(content)) {
    ++line_number;
    const std::string where = name + ":" + std::to_string(line_number) + ": ";
    if (Auth::starts_with_byte_order_mark(line)) {
      throw TokenFileError(where + "byte-order mark (save the file as UTF-8 without one)");
    }
    if (!is_token_line(line)) continue;
    std::string problem;
    Token token = token_of(line, problem);
    if (!problem.empty()) throw TokenFileError(where + problem);
    // Names must be unique because by_name_ leads from a name to a single position.
    if (table.by_name_.count(token.name) != 0) {
      throw TokenFileError(where + "duplicate token name " + token.name);
    }
    // The size before push_back is the position the token is about to get: 0 for the first one.
    table.by_name_.emplace(token.name, table.tokens_.size());
    table.tokens_.push_back(std::move(token));
  }
  table.index();
  return table;
}

// Positions are stored rather than pointers, which would dangle when the vector moves its
// elements. Must run again after a change of tokens_.
void DeviceTokens::index() {
  by_prefix_.clear();
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    by_prefix_.emplace(tokens_[i].digest.substr(0, kLookupBytes), i);
  }
}

std::string DeviceTokens::generate() {
  return kPrefix + Util::hex_encode(random_bytes(kTokenBytes));
}

// Returns the 32 raw bytes, not hex. The whole text is hashed, prefix included, so add and find
// must both pass the complete token.
std::string DeviceTokens::digest_of(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), out, &length, EVP_sha256(), nullptr) != 1) {
    throw TokenRefused("SHA-256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string DeviceTokens::line_of(const std::string& name, const std::string& user,
                                  const std::string& digest) {
  return name + ":" + user + ":" + kScheme + ":" + Util::hex_encode(digest);
}

// Returns nullptr for an unknown or badly formed token. The pointer leads into tokens_ and is good
// only while the table lives unchanged.
const DeviceTokens::Token* DeviceTokens::find(const std::string& token) const {
  const std::string prefix = kPrefix;
  std::string ignored;
  // The shape is checked before any hashing: the prefix, then 64 hex digits for 32 bytes. The
  // decoded bytes are not needed, as the digest is taken over the text.
  if (token.size() != prefix.size() + 2 * kTokenBytes || token.compare(0, prefix.size(), prefix) != 0 ||
      !Util::hex_decode(token.substr(prefix.size()), ignored)) {
    return nullptr;
  }
  const std::string digest = digest_of(token);
  const auto [first, last] = by_prefix_.equal_range(digest.substr(0, kLookupBytes));
  for (auto candidate = first; candidate != last; ++candidate) {
    const Token& stored = tokens_[candidate->second];
    // The comparison takes the same time wherever the bytes differ. It reads 32 bytes from both
    // sides: token_of guarantees that length for stored digests and SHA-256 for the computed one.
    if (CRYPTO_memcmp(stored.digest.data(), digest.data(), kDigestBytes) == 0) return &stored;
  }
  return nullptr;
}

const DeviceTokens::Token* DeviceTokens::named(const std::string& name) const {
  const auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : &tokens_[found->second];
}

DeviceTokenFile DeviceTokenFile::read(const std::string& path, const std::string& credentials_path) {
  LineFile file = LineFile::read(path, true);
  struct stat credentials {};
  // A new token file gets the owner of the credential file, so that a file created by root can
  // still be used by a server running as that owner. An existing file keeps its own; if stat
  // fails, the owner chosen by LineFile stays.
  if (::stat(credentials_path.c_str(), &credentials) == 0) {
    file.own_new_file_as(credentials.st_uid, credentials.st_gid);
  }
  return DeviceTokenFile(std::move(file));
}

// Returns the token's text, which cannot be recovered from the lines later, so the caller has to
// pass it on.
std::string DeviceTokenFile::add(const std::string& user, const std::string& name) {
  if (!valid_user_name(name)) {
    throw TokenRefused("token name must not be empty nor contain ':', '/', '|', a blank or a control character");
  }
  if (!valid_user_name(user)) {
    throw TokenRefused("user name must not be empty nor contain ':', '/', '|', a blank or a control character");
  }
  // A second line of the same name would make parse refuse the whole file.
  for (const auto& token : list()) {
    if (token.name == name) throw TokenRefused("a token called " + name + " exists already");
  }
  const std::string token = DeviceTokens::generate();
  auto& lines = file_.lines();
  if (!file_.exists() && lines.empty()) {
    lines.push_back("# orderboard device tokens (accounts token add): NAME:USER:sha256:HEX");
  }
  lines.push_back(DeviceTokens::line_of(name, user, DeviceTokens::digest_of(token)));
  return token;
}

// Matches on the first field alone, so a malformed line starting with that name goes too. Comments
// and blank lines stay.
bool DeviceTokenFile::remove(const std::string& name) {
  std::vector<std::string> kept;
  for (const auto& line : file_.lines()) {
    const std::vector<std::string> fields = fields_of(line);
    if (!is_token_line(line) || fields[0] != name) kept.push_back(line);
  }
  // Has to be worked out before the move below replaces the lines it compares with.
  const bool found = kept.size() != file_.lines().size();
  file_.lines() = std::move(kept);
  return found;
}

// Skips malformed lines instead of throwing as parse does, so a damaged file can still be listed
// and edited.
std::vector<DeviceTokens::Token> DeviceTokenFile::list() const {
  std::vector<DeviceTokens::Token> tokens;
  for (const auto& line : file_.lines()) {
    if (!is_token_line(line)) continue;
    std::string problem;
    DeviceTokens::Token token = token_of(line, problem);
    if (problem.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}
