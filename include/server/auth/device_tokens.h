#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/line_file.h"
#include "exceptions.h"

// Device tokens: long random secrets with which a screen that has no
// keyboard logs in to the pages as an account (with that account's
// modes). They live as SHA-256 digests in a tokens file beside the
// credential file (FILE.tokens), with the credential file's trust rules;
// the token itself is shown once, when it is made, and kept nowhere here.
//
// File format: one token per line, "NAME:USER:sha256:HEX", HEX being the
// 64 lower-case hex digits of the SHA-256 of the token's text. NAME and
// USER follow the rules of user names (valid_user_name); names are unique.
// Lines starting with '#' and blank lines are ignored; a line may not
// start with a UTF-8 byte-order mark. No file: no tokens, and nothing of
// the credential file changes.
//
// One SHA-256 is enough for a token: it is 256 random bits, so there is
// nothing to guess and a digest cannot be turned back into one. A slow
// password hash makes guessing a person's few bits of password dear; here
// it would only make every Bearer request pay for it.

// The tokens file cannot be used. what() is "FILE:LINE: reason" or "FILE:
// reason", to be printed after "Error: ".
class TokenFileError : public Exception {
 public:
  using Exception::Exception;
};

// A token name or user the file could not hold; what() says which rule.
class TokenRefused : public Exception {
 public:
  using Exception::Exception;
};

class DeviceTokens {
 public:
  // What a token is: this prefix, then 64 lower-case hex digits.
  static constexpr const char* kPrefix = "obt_";

  struct Token {
    std::string name;
    std::string user;
    std::string digest;  // the 32 bytes of SHA-256(token)
  };

  // Where the tokens of the credential file at credentials_path live:
  // credentials_path + ".tokens".
  static std::string path_beside(const std::string& credentials_path);

  // Reads and checks the whole file; all or nothing. A file that does not
  // exist is an empty table (exists() false). Otherwise the checks and
  // texts of CredentialTable::load: a regular file of at most 16 MiB that
  // no other user could change or replace, up to /; a file that group or
  // others may read yields one warning line on warnings. Then a malformed
  // line, a name or user refused, or a name twice throws TokenFileError.
  static DeviceTokens load(const std::string& path, std::ostream& warnings);
  // The same checks on text already read; name stands for the file.
  static DeviceTokens parse(const std::string& content, const std::string& name);

  // A new token from the system's random source. Throws TokenRefused when
  // there is none (nothing guessable is ever handed out).
  static std::string generate();
  // SHA-256 of text (32 bytes).
  static std::string digest_of(const std::string& text);
  // The line of a token in the file.
  static std::string line_of(const std::string& name, const std::string& user,
                             const std::string& digest);

  // The token whose digest is token's, or nullptr; text that is no token
  // at all is refused before it is hashed. The digests are compared in
  // constant time (CRYPTO_memcmp): the table finds its candidates by the
  // first 8 bytes of the digest, which tells a prober at most something
  // about digests of texts it chose itself, and finding a text whose
  // digest starts like a stored one is a preimage search on SHA-256.
  const Token* find(const std::string& token) const;
  // The token called name, or nullptr.
  const Token* named(const std::string& name) const;

  bool exists() const { return exists_; }
  std::size_t size() const { return tokens_.size(); }
  // In file order.
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  DeviceTokens() = default;
  void index();

  bool exists_ = false;
  std::vector<Token> tokens_;
  std::unordered_multimap<std::string, std::size_t> by_prefix_;  // first 8 digest bytes -> token
  std::unordered_map<std::string, std::size_t> by_name_;
};

// A tokens file as its lines, for the accounts program's edits (the lock,
// the links and the atomic rewrite are LineFile's; other lines are kept as
// they are). Not thread-safe; one owner.
class DeviceTokenFile {
 public:
  // LineFile::read, a missing file read as empty; a new file gets the
  // owner and group of the credential file at credentials_path (the
  // server's user must read both). Throws CredentialFileError.
  static DeviceTokenFile read(const std::string& path, const std::string& credentials_path);

  // Adds a new token called name for user and returns its text (to be
  // shown once). Throws TokenRefused for a name or user that breaks the
  // rules, for a name already in the file, or when no random bytes come.
  std::string add(const std::string& user, const std::string& name);
  // Removes the token called name; false (nothing changed) when there is
  // none.
  bool remove(const std::string& name);
  // The tokens the file holds now (a line that is no token is left out).
  std::vector<DeviceTokens::Token> list() const;

  // LineFile::write.
  void write() { file_.write(); }
  const std::string& path() const { return file_.path(); }

 private:
  explicit DeviceTokenFile(LineFile file) : file_(std::move(file)) {}
  LineFile file_;
};
