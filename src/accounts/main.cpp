// accounts: manages the server's credential file.
//
//   accounts add [--modes MODES] FILE USER
//                               create or replace USER's entry (yescrypt)
//   accounts remove FILE USER   delete USER's entry
//   accounts check FILE         load FILE as the server would
//
// The file's rules and its atomic rewrite are CredentialFile's; this program
// reads the password and maps failures to exit statuses.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "auth/credential_file.h"
#include "auth/credentials.h"
#include "client/line_input.h"
#include "io/unique_fd.h"
#include "util/version.h"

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

void print_usage(std::ostream& out) {
  out << "Usage:\n"
               "  accounts add [--modes MODES] FILE USER\n"
               "                              create or replace USER's entry; MODES is\n"
               "                              updater, display or updater,display (the\n"
               "                              default for a new entry: both)\n"
               "  accounts remove FILE USER   delete USER's entry\n"
               "  accounts check FILE         load FILE as the server would\n"
               "The password is read twice without echo from a terminal, or as one line\n"
               "from standard input otherwise.\n"
               "Exit status: 0 done, 1 file problem or unknown user, 2 usage, 3 passwords\n"
               "differ, 6 user name or password refused, 7 file the server would refuse.\n";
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

int add_user(const std::string& path, const std::string& user,
             const std::optional<std::string>& modes) {
  CredentialFile::check_user_name(user);
  bool updater = true, display = true;
  if (modes && !parse_account_modes(*modes, updater, display)) {
    throw Failure{REFUSED, "modes must be updater, display or updater,display"};
  }
  // Typed before the file is locked: nobody waits for a person to type.
  const std::string password = read_password();
  CredentialFile file = CredentialFile::read(path, true);
  const bool replaced = file.set_password(user, password, modes);
  file.write();
  std::cerr << (replaced ? "Updating" : "Adding") << " password for user " << user << "\n";
  return DONE;
}

int remove_user(const std::string& path, const std::string& user) {
  CredentialFile file = CredentialFile::read(path, false);
  if (!file.remove_user(user))
    throw Failure{FILE_PROBLEM, "user " + user + " not found in " + path};
  file.write();
  std::cerr << "Deleting password for user " << user << "\n";
  return DONE;
}

int check_file(const std::string& path) {
  // A file we cannot open is a file problem; anything the server would
  // refuse (a FIFO too, opened without waiting for a writer) is its Error.
  const UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!probe.valid()) {
    throw Failure{FILE_PROBLEM, "cannot open " + path + ": " + std::strerror(errno)};
  }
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

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--help") {
    print_usage(std::cout);
    return DONE;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "orderboard accounts " << kOrderboardVersion << "\n";
    return DONE;
  }
  if (args.size() == 3 && args[0] == "add") return add_user(args[1], args[2], std::nullopt);
  if (args.size() == 5 && args[0] == "add" && args[1] == "--modes") {
    return add_user(args[3], args[4], args[2]);
  }
  if (args.size() == 3 && args[0] == "remove") return remove_user(args[1], args[2]);
  if (args.size() == 2 && args[0] == "check") return check_file(args[1]);
  print_usage(std::cerr);
  return USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& failure) {
    std::cerr << "accounts: " << failure.text << "\n";
    return failure.status;
  } catch (const CredentialRefused& e) {
    std::cerr << "accounts: " << e.what() << "\n";
    return REFUSED;
  } catch (const CredentialFileError& e) {
    std::cerr << "accounts: " << e.what() << "\n";
    return FILE_PROBLEM;
  }
}
