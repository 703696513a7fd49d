/*
 * Reads a whole file under a size limit and judges, by owners and mode bits, whether other users
 * could change or replace it. read_regular_file puts text, file status and any failure into one
 * FileRead, which failure_text can put into words. untrusted_reason takes that same status, then
 * walks the folders and links of the path. The helpers that look for problems share one
 * convention: an empty string means none was found, other text is the reason to show.
 */
#include "auth/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "io/robust_io.h"
#include "io/unique_fd.h"

namespace Auth {

namespace {

// Links followed on one path before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

bool trusted_owner(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

std::string owner_text(uid_t owner) {
  return "owned by uid " + std::to_string(owner) + ", not by the server's user or root";
}

std::string with_reason(const std::string& text, int error) {
  return text + ": " + std::strerror(error);
}

// stat follows links, so this judges the folder itself. The sticky bit excuses shared folders
// because there only the owner of a file, of the folder or root may rename or delete it: mode 1777
// passes, 0777 does not.
std::string folder_problem(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return with_reason("cannot check folder " + folder, errno);
  if (!trusted_owner(info.st_uid)) return "folder " + folder + " is " + owner_text(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return "folder " + folder + " can be written by group or others (and has no sticky bit)";
  }
  return "";
}

// With a null buffer realpath allocates the result by malloc, hence free as the deleter. resolved
// is untouched on failure.
std::string real_path(const std::string& path, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return with_reason("cannot resolve " + path, errno);
  resolved = real.get();
  return "";
}

// "/a//./b" gives a and b. A ".." is kept: after a symbolic link it means the parent of the link's
// target, which cannot be told from the text.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Checks every folder path passes through from /, and for each symbolic
// link on the way its owner and, in turn, the path it points to. links
// counts the links followed so far.
std::string path_problem(const std::string& path, int& links) {
  std::string folder;
  if (path.empty() || path[0] != '/') {
    // getcwd gives the current folder without links; the walk starts at /
    // all the same, so its folders are checked too.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return with_reason("cannot find the current folder", errno);
    // Recurses only once for this reason, since the new path starts with '/'.
    return path_problem(std::string(cwd.get()) + "/" + path, links);
  }
  folder = "/";
  const std::vector<std::string> parts = components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The folder is judged before anything in it is looked up, beginning with / itself.
    std::string problem = folder_problem(folder);
    if (!problem.empty()) return problem;
    const std::string next = (folder == "/" ? "/" : folder + "/") + parts[i];
    struct stat info {};
    // lstat rather than stat, so that a link is seen as a link and its own owner can be checked.
    if (::lstat(next.c_str(), &info) != 0) return with_reason("cannot check " + next, errno);
    const bool last = i + 1 == parts.size();
    if (S_ISLNK(info.st_mode)) {
      if (!trusted_owner(info.st_uid)) return "symbolic link " + next + " is " + owner_text(info.st_uid);
      // The counter is shared by all levels of the recursion, so two links pointing at each other
      // end in ELOOP instead of recursing without end.
      if (++links > kMaxLinks) return with_reason("cannot follow " + next, ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
      if (length < 0) return with_reason("cannot follow " + next, errno);
      // readlink adds no terminating NUL; its return value is the only sign of where the target
      // ends.
      target.resize(static_cast<std::size_t>(length));
      // A relative target counts from the folder holding the link: in /etc, "../srv/x" is walked
      // as /etc/../srv/x. If the link was the last part, that walk has already covered the rest.
      problem = path_problem(target[0] == '/' ? target : folder + "/" + target, links);
      if (!problem.empty() || last) return problem;
    } else if (last) {
      // The file itself is not judged here; untrusted_reason does that from the status of the
      // opened file.
      return "";
    }
    // The walk goes on from where next really is ("..", links resolved).
    problem = real_path(next, folder);
    if (!problem.empty()) return problem;
  }
  return folder_problem(folder);  // a path that names a folder
}

}  // namespace

FileRead read_regular_file(const std::string& path, std::size_t limit) {
  FileRead read;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file test
  // then refuses. O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    read.failure = ReadFailure::kOpen;
    read.error = errno;
    return read;
  }
  // Asks the descriptor, not the path, so the status belongs to the very file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &read.info) != 0) {
    read.failure = ReadFailure::kRead;
    read.error = errno;
    return read;
  }
  if (!S_ISREG(read.info.st_mode)) {
    read.failure = ReadFailure::kNotRegular;
    return read;
  }
  // Refuses early by the reported size. The file may still grow while it is read, so the length of
  // the text is tested again below.
  if (read.info.st_size > static_cast<off_t>(limit)) {
    read.failure = ReadFailure::kTooLarge;
    return read;
  }
  if (!read_whole(fd.get(), read.text, limit)) {
    read.failure = ReadFailure::kRead;
    read.error = errno;
    // A partial text is dropped, so nobody can parse half a file by mistake.
    read.text.clear();
  } else if (read.text.size() > limit) {
    read.failure = ReadFailure::kTooLarge;
    read.text.clear();
  }
  return read;
}

std::string failure_text(const FileRead& read) {
  switch (read.failure) {
    case ReadFailure::kNone:
      return "";
    case ReadFailure::kOpen:
      return with_reason("cannot open", read.error);
    case ReadFailure::kNotRegular:
      return "not a regular file";
    case ReadFailure::kTooLarge:
      return "larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) + " MiB";
    case ReadFailure::kRead:
      break;
  }
  return with_reason("cannot read", read.error);
}

// The caller passes the status of the file it has already opened, so the owner and mode judged are
// those of the content it holds.
std::string untrusted_reason(const std::string& path, const struct stat& info) {
  if (!trusted_owner(info.st_uid)) return owner_text(info.st_uid);
  // Whoever may write the file may add an account.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  // Whoever may write a folder on the way may put another file in its place.
  int links = 0;
  return path_problem(path, links);
}

bool read_whole(int fd, std::string& text, std::size_t limit) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = robust_readn(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    // A short count is taken as the end of the file. Past the limit reading stops, but the text
    // may then be longer than the limit by up to one buffer, so callers compare the size
    // themselves.
    if (static_cast<std::size_t>(n) < sizeof buffer || text.size() > limit) return true;
  }
}

// Empty lines are kept so that counting gives true line numbers: "a\n\nb" gives three lines, "a\n"
// only one. A '\r' stays in its line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with_byte_order_mark(const std::string& line) {
  return line.compare(0, 3, "\xef\xbb\xbf") == 0;
}

}  // namespace Auth
