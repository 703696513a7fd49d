#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

// Reading the files an operator hands the server: the credential file,
// shared by CredentialTable (the server and `accounts check`) and
// CredentialFile (the accounts program's edits), so that all of them refuse
// the same files for the same reasons; the tokens, routes and printers
// files read the same way.
namespace Auth {

// A credential file is a few kilobytes; anything near this is a mistake
// (a log, a device) that must not cost the server its memory.
constexpr std::size_t kMaxFileBytes = 16u * 1024 * 1024;

// What read_regular_file found. error is errno for kOpen and kRead.
enum class ReadFailure { kNone, kOpen, kNotRegular, kTooLarge, kRead };
struct FileRead {
  ReadFailure failure = ReadFailure::kNone;
  int error = 0;
  struct stat info {};  // of what was opened (valid past kOpen)
  std::string text;     // the whole file (with kNone only)
};

// Opens path (following symbolic links) without blocking, so that a FIFO
// is refused rather than waited on, and reads it whole when it is a
// regular file of at most limit bytes (also when it grows while read).
FileRead read_regular_file(const std::string& path, std::size_t limit = kMaxFileBytes);

// The reason of a failure, e.g. "not a regular file", "cannot open: No such
// file or directory"; "" for kNone.
std::string failure_text(const FileRead& read);

// Why a user other than the server's and root could change what path
// holds, or "" when none can: the file (info, as opened) is owned by
// another user or writable by group or others; a folder from the file's up
// to / (along every symbolic link on the way, each of which must belong to
// the server's user or root too) is owned by another user, or writable by
// group or others without the sticky bit. A sticky folder (like /tmp)
// lets nobody but an entry's owner, the folder's owner and root rename or
// remove that entry, so the next entry on the path, whose owner is checked
// in its turn, cannot be replaced through it.
std::string untrusted_reason(const std::string& path, const struct stat& info);

// Appends everything left to read on fd to text, at most limit bytes in
// all. False on a read error, with errno as read left it; a file longer
// than limit stops the reading with limit + 1 bytes in text.
bool read_whole(int fd, std::string& text, std::size_t limit = kMaxFileBytes);

// The lines of text without their '\n'; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);

// True when line starts with the UTF-8 byte-order mark (EF BB BF), which
// some editors put at the start of a file: it would become part of the
// first user name.
bool starts_with_byte_order_mark(const std::string& line);

}  // namespace Auth
