// accounts: manages the server's credential file.
//
//   accounts add [--modes MODES] FILE USER
//                               create or replace USER's entry (yescrypt)
//   accounts remove FILE USER   delete USER's entry
//   accounts check FILE         load FILE as the server would
//   accounts token add FILE USER NAME
//                               a new device token NAME for USER, shown once
//   accounts token list FILE    the device tokens: name and user
//   accounts token remove FILE NAME
//                               delete the device token NAME
//
// The file's rules and its atomic rewrite are CredentialFile's (and
// DeviceTokenFile's for the tokens file beside it); this program reads the
// password and maps failures to exit statuses.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "auth/credential_file.h"
#include "auth/device_tokens.h"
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
               "  accounts token add FILE USER NAME\n"
               "                              make a device token called NAME that logs a\n"
               "                              page in as USER; it is shown this once\n"
               "  accounts token list FILE    the device tokens: name and user\n"
               "  accounts token remove FILE NAME\n"
               "                              delete the device token NAME (its sessions end\n"
               "                              when the server reloads)\n"
               "Device tokens live in FILE.tokens, only as their digests.\n"
               "The password is read twice without echo from a terminal, or as one line\n"
               "from standard input otherwise.\n"
               "Exit status: 0 done, 1 file problem or unknown user or token, 2 usage, 3\n"
               "passwords differ, 6 user name, password or token name refused, 7 file the\n"
               "server would refuse.\n";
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
    const std::string tokens_path = DeviceTokens::path_beside(path);
    const DeviceTokens tokens = DeviceTokens::load(tokens_path, std::cerr);
    if (!tokens.exists()) return DONE;
    for (const auto& token : tokens.tokens()) {
      if (!table.has_user(token.user)) {
        std::cerr << "Warning: device token " << token.name << " is for user " << token.user
                  << ", who is not in " << path << "\n";
      }
    }
    std::cout << tokens_path << ": " << tokens.size() << (tokens.size() == 1 ? " device token" : " device tokens")
              << ", the server would load it\n";
    return DONE;
  } catch (const CredentialError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return INVALID_FILE;
  } catch (const TokenFileError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return INVALID_FILE;
  }
}

int add_token(const std::string& path, const std::string& user, const std::string& name) {
  std::optional<std::string> modes;
  {
    // Read and let go before the tokens file is locked: both lock one folder.
    const CredentialFile accounts = CredentialFile::read(path, false);
    modes = accounts.modes_of(user);
  }
  if (!modes) throw Failure{FILE_PROBLEM, "user " + user + " not found in " + path};
  bool updater = true, display = true;
  if (!modes->empty()) parse_account_modes(*modes, updater, display);
  DeviceTokenFile tokens = DeviceTokenFile::read(DeviceTokens::path_beside(path), path);
  const std::string token = tokens.add(user, name);
  tokens.write();
  std::cerr << "Adding device token " << name << " for user " << user << " to " << tokens.path()
            << "\nThe token is shown only now. A page opened with #token=TOKEN logs in with it;\n"
               "a machine sends \"Authorization: Bearer TOKEN\".\n";
  if (!updater) {
    std::cerr << "Warning: user " << user
              << " has no updater mode: the pages refuse its token until it has\n";
  }
  std::cout << token << "\n";
  return DONE;
}

int list_tokens(const std::string& path) {
  const DeviceTokenFile tokens = DeviceTokenFile::read(DeviceTokens::path_beside(path), path);
  for (const auto& token : tokens.list()) std::cout << token.name << " " << token.user << "\n";
  return DONE;
}

int remove_token(const std::string& path, const std::string& name) {
  DeviceTokenFile tokens = DeviceTokenFile::read(DeviceTokens::path_beside(path), path);
  if (!tokens.remove(name)) {
    throw Failure{FILE_PROBLEM, "device token " + name + " not found in " + tokens.path()};
  }
  tokens.write();
  std::cerr << "Deleting device token " << name << "; its sessions end when the server reloads\n";
  return DONE;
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
  if (args.size() >= 2 && args[0] == "token") {
    if (args.size() == 5 && args[1] == "add") return add_token(args[2], args[3], args[4]);
    if (args.size() == 3 && args[1] == "list") return list_tokens(args[2]);
    if (args.size() == 4 && args[1] == "remove") return remove_token(args[2], args[3]);
  }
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
  } catch (const TokenRefused& e) {
    std::cerr << "accounts: " << e.what() << "\n";
    return REFUSED;
  } catch (const CredentialFileError& e) {
    std::cerr << "accounts: " << e.what() << "\n";
    return FILE_PROBLEM;
  }
}
