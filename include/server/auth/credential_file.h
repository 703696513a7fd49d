#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "exceptions.h"
#include "io/unique_fd.h"

// A credential file (the format CredentialTable reads) as its lines, to be
// changed and written back: what an operator's tool does to the file. Lines
// that are not an entry of the user changed (comments, blanks, other users,
// even malformed lines) are kept as they are. Not thread-safe; one owner.
//
// From read until write (or destruction) the object holds an exclusive
// lock (flock) on the folder of the file, so that tools changing the same
// file at once take turns and none loses another's change. A second read of
// the same file waits for that lock, also in the same process. A path that is a symbolic link
// stands for the file it points to: that file is read and replaced, in its
// own folder, and the link stays.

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

  // Takes the lock (waiting for it), then reads the file at path. A file
  // that does not exist gives an empty one when missing_ok (exists() false;
  // it will be written with mode 0600), else throws CredentialFileError, as
  // for any file that cannot be read or locked, that is not a regular file
  // or is larger than 16 MiB ("FILE: reason"), or that has a line starting
  // with a byte-order mark ("FILE:LINE: byte-order mark ...").
  static CredentialFile read(const std::string& path, bool missing_ok);
  CredentialFile(CredentialFile&&) = default;
  CredentialFile& operator=(CredentialFile&&) = default;

  // Throw CredentialRefused for a user name valid_user_name refuses, and for
  // a password that is empty or holds '|' (the LOGIN line could not carry
  // it) or a NUL byte.
  static void check_user_name(const std::string& user);
  static void check_password(const std::string& password);

  // Checks user and password as above, hashes the password (kScheme) and
  // puts "user:hash" in place of the user's first entry, dropping any later
  // ones, or at the end when there was none. The entry gets modes as its
  // modes field when given (CredentialFile refuses anything but "updater",
  // "display" and both, with CredentialRefused), else keeps the modes of
  // the entry it replaces. Returns true when an entry was replaced. Throws
  // CredentialRefused, or CredentialFileError when the password cannot be
  // hashed.
  bool set_password(const std::string& user, const std::string& password,
                    const std::optional<std::string>& modes = std::nullopt);

  // Removes every entry of user; false (and nothing changed) when there was
  // none.
  bool remove_user(const std::string& user);

  // Replaces the file at target() by text(), atomically: written and
  // synced under a temporary name in the same directory, then renamed over
  // it, so a crash leaves the old or the new file, never part of one. Mode
  // and owner are the old file's, or 0600 and the caller's for a new one.
  // The lock taken by read is released once the file is replaced (also when
  // write throws). Throws CredentialFileError.
  void write();

  const std::string& path() const { return path_; }
  // The file path stands for once symbolic links are followed.
  const std::string& target() const { return target_; }
  bool exists() const { return exists_; }
  mode_t mode() const { return mode_; }
  // The content write() puts in the file: every line followed by '\n'.
  std::string text() const;

 private:
  CredentialFile() = default;

  std::string path_;
  std::string target_;
  UniqueFd lock_;  // the target's folder, flock'ed
  bool exists_ = false;
  mode_t mode_ = 0600;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::vector<std::string> lines_;
};
