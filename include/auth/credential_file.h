#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "exceptions.h"

// A credential file (the format CredentialTable reads) as its lines, to be
// changed and written back: what an operator's tool does to the file. Lines
// that are not an entry of the user changed (comments, blanks, other users,
// even malformed lines) are kept as they are. Not thread-safe; one owner.

// The file cannot be read or written, or a password cannot be hashed. what()
// is the reason, e.g. "cannot open FILE: No such file or directory".
class CredentialFileError : public Exception {
 public:
  using Exception::Exception;
};

// A user name or a password the server could not use. what() says which
// rule it breaks.
class CredentialRefused : public Exception {
 public:
  using Exception::Exception;
};

class CredentialFile {
 public:
  // The scheme of the hashes set_password makes: yescrypt, at the library's
  // default cost.
  static constexpr const char* kScheme = "$y$";

  // Reads the file at path. A file that does not exist gives an empty one
  // when missing_ok (exists() false; it will be written with mode 0600),
  // else throws CredentialFileError, as for any file that cannot be read.
  static CredentialFile read(const std::string& path, bool missing_ok);

  // Throw CredentialRefused for a user name valid_user_name refuses, and for
  // a password that is empty or holds '|' (the LOGIN line could not carry
  // it) or a NUL byte.
  static void check_user_name(const std::string& user);
  static void check_password(const std::string& password);

  // Checks user and password as above, hashes the password (kScheme) and
  // puts "user:hash" in place of the user's first entry, dropping any later
  // ones, or at the end when there was none. Returns true when an entry was
  // replaced. Throws CredentialRefused, or CredentialFileError when the
  // password cannot be hashed.
  bool set_password(const std::string& user, const std::string& password);

  // Removes every entry of user; false (and nothing changed) when there was
  // none.
  bool remove_user(const std::string& user);

  // Replaces the file at path() by text(), atomically: written and synced
  // under a temporary name in the same directory, then renamed over it, so
  // a crash leaves the old or the new file, never part of one. The mode is
  // the old file's, or 0600 for a new one. Throws CredentialFileError.
  void write() const;

  const std::string& path() const { return path_; }
  bool exists() const { return exists_; }
  mode_t mode() const { return mode_; }
  // The content write() puts in the file: every line followed by '\n'.
  std::string text() const;

 private:
  CredentialFile() = default;

  std::string path_;
  bool exists_ = false;
  mode_t mode_ = 0600;
  std::vector<std::string> lines_;
};
