/*
 * Gives tests a private directory that lives as long as its TempDir, and fills it with files of a
 * chosen mode. Failures are reported to the test without throwing, and the calls still return, so
 * a caller goes on with an empty or zero result or the path. Credential files are built from
 * hash_password and write_file, one hash per account.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "auth/password_hash.h"

namespace TestSupport {

// --- TempDir ---------------------------------------------------------------

TempDir::TempDir() {
  // A TMPDIR set to nothing counts as unset; otherwise the directory would land in the root.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orderboard-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  // mkdtemp has put the real name in place of the X's. path_ is set only now, so after a failure
  // it stays empty and the destructor removes nothing.
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    names.push_back(entry.path().filename().string());
  }
  if (error) ADD_FAILURE() << "cannot list " << path_ << ": " << error.message();
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t file_mode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "cannot stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  // Drops the file type but keeps setuid, setgid and sticky: a plain file with mode 0600 gives
  // 0600, not 0100600.
  return info.st_mode & 07777;
}

// --- credentials -------------------------------------------------------------

std::string hash_password(const std::string& password, const std::string& prefix,
                          unsigned long count) {
  try {
    return PasswordHash::hash(password, prefix, count);
  } catch (const PasswordHash::HashError& e) {
    ADD_FAILURE() << "no " << prefix << " hash: " << e.what();
    return "";
  }
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& content,
                       mode_t mode) {
  std::string path = dir.file(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "could not write " << path;
  }
  // Set after writing, so the umask has no say in the result and a read-only mode does not hinder
  // the write.
  if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod failed on " << path;
  return path;
}

std::string write_credentials(
    const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& user_password) {
  std::string content;
  for (const auto& [user, password] : user_password) {
    content += user + ":" + hash_password(password) + "\n";
  }
  return write_file(dir, "credentials", content, 0600);
}

}  // namespace TestSupport
