#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "exceptions.h"
#include "io/unique_fd.h"

// The file cannot be read or written (or, for the credential file, a
// password cannot be hashed). what() is the reason, e.g. "cannot open FILE:
// No such file or directory".
class CredentialFileError : public Exception {
 public:
  using Exception::Exception;
};

// A file of the accounts' (the credential file, the device tokens) as its
// lines, to be changed and written back by an operator's tool. Not
// thread-safe; one owner.
//
// From read until write (or destruction) the object holds an exclusive
// lock (flock) on the folder of the file, so that tools changing files of
// that folder at once take turns and none loses another's change. A second
// read of a file in the same folder waits for that lock, also in the same
// process. A path that is a symbolic link stands for the file it points to:
// that file is read and replaced, in its own folder, and the link stays.
class LineFile {
 public:
  // Takes the lock (waiting for it), then reads the file at path. A file
  // that does not exist gives an empty one when missing_ok (exists() false;
  // it will be written with mode 0600), else throws CredentialFileError, as
  // for any file that cannot be read or locked, that is not a regular file
  // or is larger than 16 MiB ("FILE: reason"), or that has a line starting
  // with a byte-order mark ("FILE:LINE: byte-order mark ...").
  static LineFile read(const std::string& path, bool missing_ok);
  LineFile(LineFile&&) = default;
  LineFile& operator=(LineFile&&) = default;

  // Replaces the file at target() by text(), atomically: written and
  // synced under a temporary name in the same directory, then renamed over
  // it, so a crash leaves the old or the new file, never part of one. Mode
  // and owner are the old file's, or 0600 and the caller's for a new one.
  // The lock taken by read is released once the file is replaced (also when
  // write throws). Throws CredentialFileError.
  void write();

  // A file that does not exist yet is written with this owner and group
  // (when the writer may give them) instead of the caller's; an existing
  // one keeps its own.
  void own_new_file_as(uid_t owner, gid_t group);

  std::vector<std::string>& lines() { return lines_; }
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& path() const { return path_; }
  // The file path stands for once symbolic links are followed.
  const std::string& target() const { return target_; }
  bool exists() const { return exists_; }
  mode_t mode() const { return mode_; }
  // The content write() puts in the file: every line followed by '\n'.
  std::string text() const;

 private:
  LineFile() = default;

  std::string path_;
  std::string target_;
  UniqueFd lock_;  // the target's folder, flock'ed
  bool exists_ = false;
  mode_t mode_ = 0600;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  std::vector<std::string> lines_;
};
