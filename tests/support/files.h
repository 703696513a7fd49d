#pragma once

// Temporary directories and the files tests put in them: plain files with
// a mode, credential files with crypt(3) hashes. Each call fails the test
// (ADD_FAILURE) when the file system refuses.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// A fresh directory (mkdtemp under TMPDIR or /tmp), removed with everything
// in it when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;
  // The names in the directory, "." and ".." left out, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// A crypt(3) hash of password made with libxcrypt: a new random salt for the
// scheme prefix ("$6$", "$y$", "$2b$", ...) and cost count (0 = the
// library's default for that scheme). The default, sha512-crypt with 1000
// rounds, is cheap enough for thousands of logins. Fails the test (and
// returns "") when the library refuses.
std::string hash_password(const std::string& password, const std::string& prefix = "$6$",
                          unsigned long count = 1000);

// The permission bits of the file at path (0 and a test failure if it
// cannot be read).
mode_t file_mode(const std::string& path);

// Writes dir/name with content and mode; returns the path.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& content,
                       mode_t mode = 0600);

// Writes dir/credentials with one "user:hash" line per account (hashes from
// hash_password with its defaults), mode 0600; returns the path.
std::string write_credentials(
    const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& user_password);

}  // namespace TestSupport
