#include "auth/line_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "auth/file_text.h"
#include "io/robust_io.h"

namespace {

std::string with_reason(const std::string& text, int error) {
  return text + ": " + std::strerror(error);
}

// The directory holding path, for syncing a rename in it.
std::string directory_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// The file path names once symbolic links are followed (also a link whose
// target does not exist yet), so that a rename replaces that file rather
// than the link.
std::string follow_links(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string link(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
    if (length < 0) throw CredentialFileError(with_reason("cannot follow " + current, errno));
    link.resize(static_cast<std::size_t>(length));
    current = link[0] == '/' ? link : directory_of(current) + link;
  }
  throw CredentialFileError(with_reason("cannot follow " + path, ELOOP));
}

// An exclusive lock on the folder of target, waited for. The folder rather
// than the file: the file is replaced by a rename at every change, and a
// lock on it would stay with the old one.
UniqueFd lock_folder_of(const std::string& target) {
  UniqueFd folder(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    throw CredentialFileError(with_reason("cannot open the folder of " + target, errno));
  }
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw CredentialFileError(with_reason("cannot lock " + target, errno));
  }
  return folder;
}

}  // namespace

LineFile LineFile::read(const std::string& path, bool missing_ok) {
  LineFile file;
  file.path_ = path;
  file.target_ = follow_links(path);
  file.lock_ = lock_folder_of(file.target_);
  file.owner_ = ::geteuid();
  file.group_ = ::getegid();
  const Auth::FileRead read = Auth::read_regular_file(file.target_);
  switch (read.failure) {
    case Auth::ReadFailure::kNone:
      break;
    case Auth::ReadFailure::kOpen:
      if (read.error == ENOENT && missing_ok) return file;
      throw CredentialFileError(with_reason("cannot open " + path, read.error));
    case Auth::ReadFailure::kRead:
      throw CredentialFileError(with_reason("cannot read " + path, read.error));
    case Auth::ReadFailure::kNotRegular:
    case Auth::ReadFailure::kTooLarge:
      throw CredentialFileError(path + ": " + Auth::failure_text(read));
  }
  file.mode_ = read.info.st_mode & 07777;
  file.owner_ = read.info.st_uid;
  file.group_ = read.info.st_gid;
  file.exists_ = true;
  file.lines_ = Auth::split_lines(read.text);
  // An edit would leave the first entry unreachable and add a second one of
  // the same name: the file has to be saved without the mark first.
  for (std::size_t i = 0; i < file.lines_.size(); ++i) {
    if (Auth::starts_with_byte_order_mark(file.lines_[i])) {
      throw CredentialFileError(path + ":" + std::to_string(i + 1) +
                                ": byte-order mark (save the file as UTF-8 without one)");
    }
  }
  return file;
}

void LineFile::own_new_file_as(uid_t owner, gid_t group) {
  if (exists_) return;
  owner_ = owner;
  group_ = group;
}

std::string LineFile::text() const {
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

void LineFile::write() {
  // Whichever way this ends, the change is over: the next tool may go on.
  struct Unlock {
    UniqueFd& lock;
    ~Unlock() { lock.reset(); }
  } unlock{lock_};
  std::string temporary = target_ + ".XXXXXX";
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd.valid()) {
    throw CredentialFileError(with_reason("cannot create a temporary file beside " + target_, errno));
  }
  const std::string content = text();
  // The owner first: a change of owner may clear the mode's set-id bits.
  const bool same_owner = owner_ == ::geteuid() && group_ == ::getegid();
  const bool written = (same_owner || ::fchown(fd.get(), owner_, group_) == 0) &&
                       ::fchmod(fd.get(), mode_) == 0 &&
                       robust_writen(fd.get(), content.data(), content.size()) >= 0 &&
                       ::fsync(fd.get()) == 0;
  const int error = errno;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), target_.c_str()) != 0) {
    const int rename_error = written ? errno : error;
    ::unlink(temporary.c_str());
    throw CredentialFileError(with_reason("cannot write " + path_, rename_error));
  }
  // Make the rename itself durable.
  ::fsync(lock_.get());
}
