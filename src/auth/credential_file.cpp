#include "auth/credential_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/credentials.h"
#include "auth/password_hash.h"
#include "file_text.h"
#include "io/robust_io.h"
#include "io/unique_fd.h"

namespace {

std::string with_reason(const std::string& text, int error) {
  return text + ": " + std::strerror(error);
}

bool is_entry_of(const std::string& line, const std::string& user) {
  return line.size() > user.size() && line.compare(0, user.size(), user) == 0 &&
         line[user.size()] == ':';
}

// The directory holding path, for syncing a rename in it.
std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

CredentialFile CredentialFile::read(const std::string& path, bool missing_ok) {
  CredentialFile file;
  file.path_ = path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT && missing_ok) return file;
    throw CredentialFileError(with_reason("cannot open " + path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0) file.mode_ = info.st_mode & 07777;
  file.exists_ = true;
  std::string text;
  if (!Auth::read_whole(fd.get(), text)) {
    throw CredentialFileError(with_reason("cannot read " + path, errno));
  }
  file.lines_ = Auth::split_lines(text);
  return file;
}

void CredentialFile::check_user_name(const std::string& user) {
  if (!valid_user_name(user)) {
    throw CredentialRefused(
        "user name must not be empty nor contain ':', '/', '|', a blank or a control character");
  }
}

void CredentialFile::check_password(const std::string& password) {
  if (password.empty()) throw CredentialRefused("password must not be empty");
  if (password.find('|') != std::string::npos) {
    throw CredentialRefused("password must not contain '|'");
  }
  if (password.find('\0') != std::string::npos) {
    throw CredentialRefused("password must not contain a NUL byte");
  }
}

bool CredentialFile::set_password(const std::string& user, const std::string& password) {
  check_user_name(user);
  check_password(password);
  std::string entry;
  try {
    entry = user + ":" + PasswordHash::hash(password, kScheme);
  } catch (const PasswordHash::HashError& e) {
    throw CredentialFileError(with_reason("cannot hash the password", e.error_number()));
  }
  std::vector<std::string> kept;
  bool replaced = false;
  for (auto& line : lines_) {
    if (!is_entry_of(line, user)) {
      kept.push_back(std::move(line));
    } else if (!replaced) {
      kept.push_back(entry);
      replaced = true;
    }
  }
  if (!replaced) kept.push_back(entry);
  lines_ = std::move(kept);
  return replaced;
}

bool CredentialFile::remove_user(const std::string& user) {
  std::vector<std::string> kept;
  for (const auto& line : lines_) {
    if (!is_entry_of(line, user)) kept.push_back(line);
  }
  const bool found = kept.size() != lines_.size();
  lines_ = std::move(kept);
  return found;
}

std::string CredentialFile::text() const {
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

void CredentialFile::write() const {
  std::string temporary = path_ + ".XXXXXX";
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd.valid()) {
    throw CredentialFileError(with_reason("cannot create a temporary file beside " + path_, errno));
  }
  const std::string content = text();
  const bool written = ::fchmod(fd.get(), mode_) == 0 &&
                       robust_writen(fd.get(), content.data(), content.size()) >= 0 &&
                       ::fsync(fd.get()) == 0;
  const int error = errno;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
    const int rename_error = written ? errno : error;
    ::unlink(temporary.c_str());
    throw CredentialFileError(with_reason("cannot write " + path_, rename_error));
  }
  // Make the rename itself durable.
  UniqueFd directory(::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}
