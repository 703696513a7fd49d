// accounts: manages the server's credential file.
//
//   accounts add FILE USER      create or replace USER's entry (yescrypt)
//   accounts remove FILE USER   delete USER's entry
//   accounts check FILE         load FILE as the server would
//
// The file is rewritten atomically (a temporary file beside it, then
// rename), so a crash leaves either the old or the new file, never half of
// one. A new file gets mode 0600; a rewritten one keeps its mode.
#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "client/line_input.h"
#include "io/unique_fd.h"
#include "server/credentials.h"

namespace {

// Exit statuses, in the manner of htpasswd.
enum Status {
  DONE = 0,
  FILE_PROBLEM = 1,  // cannot read or write the file; user not found
  USAGE = 2,
  PASSWORD_MISMATCH = 3,
  REFUSED = 6,       // a user name or password the server could not use
  INVALID_FILE = 7,  // check: the server would not load the file
};

// Reports a failure and carries the exit status out of the command.
struct Failure {
  Status status;
  std::string text;
};

void print_usage() {
  std::cerr << "Usage:\n"
               "  accounts add FILE USER      create or replace USER's entry\n"
               "  accounts remove FILE USER   delete USER's entry\n"
               "  accounts check FILE         load FILE as the server would\n"
               "The password is read twice without echo from a terminal, or as one line\n"
               "from standard input otherwise.\n"
               "Exit status: 0 done, 1 file problem or unknown user, 2 usage, 3 passwords\n"
               "differ, 6 user name or password refused, 7 file the server would refuse.\n";
}

struct FileContent {
  bool exists = false;
  mode_t mode = 0600;
  std::string text;
};

FileContent read_file(const std::string& path, bool missing_ok) {
  FileContent content;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT && missing_ok) return content;
    throw Failure{FILE_PROBLEM, "cannot open " + path + ": " + std::strerror(errno)};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0) content.mode = info.st_mode & 07777;
  content.exists = true;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure{FILE_PROBLEM, "cannot read " + path + ": " + std::strerror(errno)};
    if (n == 0) break;
    content.text.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces path by a file holding text: written and synced under a
// temporary name in the same directory, then renamed over path.
void replace_file(const std::string& path, const std::string& text, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd.valid()) {
    throw Failure{FILE_PROBLEM,
                  "cannot create a temporary file beside " + path + ": " + std::strerror(errno)};
  }
  const bool written =
      ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  const int error = errno;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int rename_error = written ? errno : error;
    ::unlink(temporary.c_str());
    throw Failure{FILE_PROBLEM, "cannot write " + path + ": " + std::strerror(rename_error)};
  }
  // Make the rename itself durable.
  const std::string::size_type slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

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

bool is_entry_of(const std::string& line, const std::string& user) {
  return line.size() > user.size() && line.compare(0, user.size(), user) == 0 &&
         line[user.size()] == ':';
}

void check_user_name(const std::string& user) {
  if (!valid_user_name(user)) {
    throw Failure{REFUSED,
                  "user name must not be empty nor contain ':', '/', '|', a blank or a control "
                  "character"};
  }
}

std::string read_password() {
  if (::isatty(STDIN_FILENO)) {
    std::string first = ClientSide::prompt_secret("New password: ");
    std::string second = ClientSide::prompt_secret("Re-type new password: ");
    if (first != second) throw Failure{PASSWORD_MISMATCH, "password verification error"};
    return first;
  }
  return ClientSide::read_line();
}

void check_password(const std::string& password) {
  if (password.empty()) throw Failure{REFUSED, "password must not be empty"};
  // The LOGIN line separates its fields with '|' and could not carry it.
  if (password.find('|') != std::string::npos) {
    throw Failure{REFUSED, "password must not contain '|'"};
  }
  if (password.find('\0') != std::string::npos) {
    throw Failure{REFUSED, "password must not contain a NUL byte"};
  }
}

std::string yescrypt_hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  auto data = std::make_unique<crypt_data>();
  const char* hash = nullptr;
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) != nullptr) {
    hash = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  }
  if (hash == nullptr || hash[0] == '*') {
    throw Failure{FILE_PROBLEM, std::string("cannot hash the password: ") + std::strerror(errno)};
  }
  return hash;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

int add_user(const std::string& path, const std::string& user) {
  check_user_name(user);
  FileContent file = read_file(path, true);
  const std::string password = read_password();
  check_password(password);
  const std::string entry = user + ":" + yescrypt_hash(password);
  std::vector<std::string> lines;
  bool replaced = false;
  for (const auto& line : split_lines(file.text)) {
    if (!is_entry_of(line, user)) {
      lines.push_back(line);
    } else if (!replaced) {
      lines.push_back(entry);
      replaced = true;
    }
  }
  if (!replaced) lines.push_back(entry);
  replace_file(path, join_lines(lines), file.exists ? file.mode : 0600);
  std::cerr << (replaced ? "Updating" : "Adding") << " password for user " << user << "\n";
  return DONE;
}

int remove_user(const std::string& path, const std::string& user) {
  FileContent file = read_file(path, false);
  std::vector<std::string> lines;
  bool found = false;
  for (const auto& line : split_lines(file.text)) {
    if (is_entry_of(line, user)) {
      found = true;
    } else {
      lines.push_back(line);
    }
  }
  if (!found) throw Failure{FILE_PROBLEM, "user " + user + " not found in " + path};
  replace_file(path, join_lines(lines), file.mode);
  std::cerr << "Deleting password for user " << user << "\n";
  return DONE;
}

int check_file(const std::string& path) {
  read_file(path, false);  // a file we cannot open is a file problem
  try {
    CredentialTable table = CredentialTable::load(path, std::cerr);
    std::cout << path << ": " << table.size() << (table.size() == 1 ? " account" : " accounts")
              << ", the server would load it\n";
    return DONE;
  } catch (const CredentialError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return INVALID_FILE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "add") return add_user(args[1], args[2]);
    if (args.size() == 3 && args[0] == "remove") return remove_user(args[1], args[2]);
    if (args.size() == 2 && args[0] == "check") return check_file(args[1]);
  } catch (const Failure& failure) {
    std::cerr << "accounts: " << failure.text << "\n";
    return failure.status;
  }
  print_usage();
  return USAGE;
}
