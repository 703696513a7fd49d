#pragma once

#include <optional>
#include <string>
#include <utility>

#include "exceptions.h"
#include "auth/line_file.h"

// A credential file (the format CredentialTable reads) as its lines, to be
// changed and written back: what an operator's tool does to the file. Lines
// that are not an entry of the user changed (comments, blanks, other users,
// even malformed lines) are kept as they are. Not thread-safe; one owner.
// The lock, the links and the atomic rewrite are LineFile's.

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

  // LineFile::read; throws CredentialFileError as it does.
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

  // The modes field of user's first entry ("" when it has none), or
  // nullopt when the file has no entry of user.
  std::optional<std::string> modes_of(const std::string& user) const;

  // LineFile::write.
  void write() { file_.write(); }

  const std::string& path() const { return file_.path(); }
  const std::string& target() const { return file_.target(); }
  bool exists() const { return file_.exists(); }
  mode_t mode() const { return file_.mode(); }
  std::string text() const { return file_.text(); }

 private:
  explicit CredentialFile(LineFile file) : file_(std::move(file)) {}

  LineFile file_;
};
