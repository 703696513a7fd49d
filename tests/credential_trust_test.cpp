// Which credential files the server trusts, at start, at a reload and in
// `accounts check`: a file that another local user could change, or that
// is no small regular file, is refused the same way by all three.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "network.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"

namespace {

using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::Seconds;
using TestSupport::TempDir;

constexpr std::size_t kLimit = 16u * 1024 * 1024;
constexpr uid_t kNobody = 65534;

std::string alice_line() {
  static const std::string line = "alice:" + TestSupport::hash_password("secret") + "\n";
  return line;
}

// Only root can give a file to another user; elsewhere those cases are
// skipped (CI runs the suite as root, so they run there).
bool can_change_owners() { return ::geteuid() == 0; }

void make_folder(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  // chmod, not mkdir's mode: the umask must not take bits away.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void write_at(const std::string& path, const std::string& content, off_t size = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  if (size > 0) {
    ASSERT_EQ(::ftruncate(fd, size), 0);  // the rest is a hole of NULs
  }
  ::close(fd);
}

// One credential file the server must refuse: made under root (a private
// folder), at the returned path; the reason is what follows the path in
// the Error line.
struct Refused {
  const char* name;
  bool needs_root;
  std::function<std::string(const std::string& root)> make;  // returns the path
  std::function<std::string(const std::string& root)> reason;
};

std::string fixed(const char* text) { return text; }

const std::string kOwnerText = "owned by uid 65534, not by the server's user or root";
const std::string kOpenFolder = " can be written by group or others (and has no sticky bit)";

std::vector<Refused> refused_cases() {
  return {
      {"Fifo", false,
       [](const std::string& root) {
         const std::string path = root + "/creds";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       [](const std::string&) { return fixed(": not a regular file"); }},
      {"Folder", false,
       [](const std::string& root) {
         make_folder(root + "/creds", 0700);
         return root + "/creds";
       },
       [](const std::string&) { return fixed(": not a regular file"); }},
      {"LinkToADevice", false,
       [](const std::string& root) {
         EXPECT_EQ(::symlink("/dev/null", (root + "/creds").c_str()), 0);
         return root + "/creds";
       },
       [](const std::string&) { return fixed(": not a regular file"); }},
      {"LargerThanTheLimit", false,
       [](const std::string& root) {
         write_at(root + "/creds", alice_line(), static_cast<off_t>(kLimit + 1));
         return root + "/creds";
       },
       [](const std::string&) { return fixed(": larger than 16 MiB"); }},
      // At the limit it is read: the NULs after the account are its line 2.
      {"AtTheLimitIsRead", false,
       [](const std::string& root) {
         write_at(root + "/creds", alice_line(), static_cast<off_t>(kLimit));
         return root + "/creds";
       },
       [](const std::string&) { return fixed(":2: expected username:hash"); }},
      {"ByteOrderMark", false,
       [](const std::string& root) {
         write_at(root + "/creds", "\xef\xbb\xbf" + alice_line());
         return root + "/creds";
       },
       [](const std::string&) {
         return fixed(":1: byte-order mark (save the file as UTF-8 without one)");
       }},
      {"ByteOrderMarkOnALaterLine", false,
       [](const std::string& root) {
         write_at(root + "/creds", "# accounts\n" + alice_line() + "\xef\xbb\xbf# more\n");
         return root + "/creds";
       },
       [](const std::string&) {
         return fixed(":3: byte-order mark (save the file as UTF-8 without one)");
       }},
      {"OwnedByAnotherUser", true,
       [](const std::string& root) {
         write_at(root + "/creds", alice_line());
         EXPECT_EQ(::chown((root + "/creds").c_str(), kNobody, kNobody), 0);
         return root + "/creds";
       },
       [](const std::string&) { return ": " + kOwnerText; }},
      {"FolderWritableByGroup", false,
       [](const std::string& root) {
         make_folder(root + "/open", 0770);
         write_at(root + "/open/creds", alice_line());
         return root + "/open/creds";
       },
       [](const std::string& root) { return ": folder " + root + "/open" + kOpenFolder; }},
      {"FolderWritableByOthers", false,
       [](const std::string& root) {
         make_folder(root + "/open", 0703);
         write_at(root + "/open/creds", alice_line());
         return root + "/open/creds";
       },
       [](const std::string& root) { return ": folder " + root + "/open" + kOpenFolder; }},
      // The walk goes up to /: a private folder inside an open one can be
      // moved away and replaced as a whole.
      {"FolderFurtherUpWritable", false,
       [](const std::string& root) {
         make_folder(root + "/open", 0777);
         make_folder(root + "/open/private", 0700);
         write_at(root + "/open/private/creds", alice_line());
         return root + "/open/private/creds";
       },
       [](const std::string& root) { return ": folder " + root + "/open" + kOpenFolder; }},
      {"FolderOwnedByAnotherUser", true,
       [](const std::string& root) {
         make_folder(root + "/theirs", 0755);
         write_at(root + "/theirs/creds", alice_line());
         EXPECT_EQ(::chown((root + "/theirs").c_str(), kNobody, kNobody), 0);
         return root + "/theirs/creds";
       },
       [](const std::string& root) { return ": folder " + root + "/theirs is " + kOwnerText; }},
      {"LinkIntoAnOpenFolder", false,
       [](const std::string& root) {
         make_folder(root + "/open", 0777);
         write_at(root + "/open/real", alice_line());
         EXPECT_EQ(::symlink("open/real", (root + "/creds").c_str()), 0);
         return root + "/creds";
       },
       [](const std::string& root) { return ": folder " + root + "/open" + kOpenFolder; }},
      {"LinkInAnOpenFolder", false,
       [](const std::string& root) {
         make_folder(root + "/open", 0777);
         write_at(root + "/real", alice_line());
         EXPECT_EQ(::symlink("../real", (root + "/open/creds").c_str()), 0);
         return root + "/open/creds";
       },
       [](const std::string& root) { return ": folder " + root + "/open" + kOpenFolder; }},
      {"FolderThroughALinkIntoAnOpenFolder", false,
       [](const std::string& root) {
         make_folder(root + "/open", 0777);
         make_folder(root + "/open/etc", 0700);
         write_at(root + "/open/etc/creds", alice_line());
         EXPECT_EQ(::symlink("open/etc", (root + "/etc").c_str()), 0);
         return root + "/etc/creds";
       },
       [](const std::string& root) { return ": folder " + root + "/open" + kOpenFolder; }},
      // A sticky folder keeps others from replacing what is ours, not from
      // replacing what is theirs: a link another user owns there is theirs.
      {"LinkOfAnotherUserInAStickyFolder", true,
       [](const std::string& root) {
         make_folder(root + "/sticky", 01777);
         write_at(root + "/real", alice_line());
         const std::string link = root + "/sticky/creds";
         EXPECT_EQ(::symlink("../real", link.c_str()), 0);
         EXPECT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
         return link;
       },
       [](const std::string& root) {
         return ": symbolic link " + root + "/sticky/creds is " + kOwnerText;
       }},
  };
}

std::string case_name(const testing::TestParamInfo<Refused>& param_info) {
  return param_info.param.name;
}

class CredentialTrustEndToEnd : public testing::TestWithParam<Refused> {
 protected:
  void SetUp() override {
    if (GetParam().needs_root && !can_change_owners()) {
      GTEST_SKIP() << "only root can give a file to another user";
    }
    root_ = dir_.path() + "/case";
    make_folder(root_, 0700);
    path_ = GetParam().make(root_);
    reason_ = GetParam().reason(root_);
  }

  TempDir dir_;
  std::string root_, path_, reason_;
};

ChildOptions server_options(const std::string& credentials) {
  ChildOptions options;
  options.argv = {TestSupport::binary_path("server"),
                  "127.0.0.1:" + std::to_string(TestSupport::free_port())};
  options.env = {{"ORDERBOARD_CREDENTIALS", credentials}};
  return options;
}

TEST_P(CredentialTrustEndToEnd, AtStartTheServerStopsWithOneErrorLine) {
  ChildProcess server(server_options(path_));
  EXPECT_EQ(server.wait_exit(Seconds(10)), 1) << server.stderr_text();
  EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()),
            "Error: " + path_ + reason_ + "\n");
}

TEST_P(CredentialTrustEndToEnd, AccountsCheckSaysTheServerWouldRefuseIt) {
  ChildOptions options;
  options.argv = {TestSupport::binary_path("accounts"), "check", path_};
  ChildProcess check(options);
  EXPECT_EQ(check.wait_exit(Seconds(10)), 7) << check.stderr_text();
  EXPECT_EQ(check.stderr_text(), "Error: " + path_ + reason_ + "\n");
  EXPECT_EQ(check.stdout_text(), "");
}

// The server's own file is replaced by a link to the case's file, as an
// operator pointing it elsewhere would: the old accounts stay.
TEST_P(CredentialTrustEndToEnd, AReloadOntoItKeepsTheOldAccounts) {
  TestSupport::ServerOptions options;
  options.accounts = {{"bob", "other"}};
  TestSupport::ServerProcess server(options);
  ASSERT_TRUE(server.ready());
  const std::string link = server.credentials_path() + ".link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_EQ(::rename(link.c_str(), server.credentials_path().c_str()), 0);
  server.process().kill(SIGHUP);
  const std::string expected = "Error: reload refused, the accounts stay as they were: " +
                               server.credentials_path() + reason_ + "\n";
  ASSERT_TRUE(server.wait_for_stderr(expected)) << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find("Reloaded "), std::string::npos) << server.stderr_text();
  TestSupport::Connection bob(server.port());
  EXPECT_EQ(bob.login("UPDATER", "bob", "other"), "OK|successful login");
  TestSupport::Connection alice(server.port());
  EXPECT_EQ(alice.login("UPDATER", "alice", "secret"), "ERROR|invalid username/password");
}

INSTANTIATE_TEST_SUITE_P(Files, CredentialTrustEndToEnd, testing::ValuesIn(refused_cases()),
                         case_name);

// The accounts program does not edit what the server could not read: a
// FIFO would hold it for ever, a byte-order mark would hide the first
// account and let a second one of the same name in.
TEST(CredentialTrustEndToEnd, AccountsAddLeavesAFileItCannotReadAsItIs) {
  const std::string cases[] = {"Fifo", "LargerThanTheLimit", "ByteOrderMark"};
  for (const Refused& c : refused_cases()) {
    if (std::find(std::begin(cases), std::end(cases), c.name) == std::end(cases)) continue;
    TempDir dir;
    const std::string path = c.make(dir.path());
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ChildOptions options;
    options.argv = {TestSupport::binary_path("accounts"), "add", path, "carol"};
    options.stdin_text = "pw\n";
    ChildProcess add(options);
    EXPECT_EQ(add.wait_exit(Seconds(10)), 1) << c.name;
    EXPECT_EQ(add.stderr_text(), "accounts: " + path + c.reason(dir.path()) + "\n") << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;  // not replaced
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
  }
}

// What stays trusted: a sticky folder (as /tmp, where every test's files
// are) lets nobody replace our file, and a link from a private folder to a
// private file is as good as the file.
struct Trusted {
  const char* name;
  std::function<std::string(const std::string& root)> make;
};

class TrustedCredentialEndToEnd : public testing::TestWithParam<Trusted> {};

TEST_P(TrustedCredentialEndToEnd, IsServedAndCheckedFine) {
  TempDir dir;
  const std::string root = dir.path() + "/case";
  make_folder(root, 0700);
  const std::string path = GetParam().make(root);
  ChildProcess server(server_options(path));
  EXPECT_TRUE(server.wait_for_stderr(", 1 account, ")) << server.stderr_text();
  EXPECT_EQ(TestSupport::without_start_notes(server.stderr_text()), "");  // no warning either
  server.kill(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);

  ChildOptions options;
  options.argv = {TestSupport::binary_path("accounts"), "check", path};
  ChildProcess check(options);
  EXPECT_EQ(check.wait_exit(), 0) << check.stderr_text();
  EXPECT_EQ(check.stdout_text(), path + ": 1 account, the server would load it\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, TrustedCredentialEndToEnd,
    testing::Values(Trusted{"InAStickyFolder",
                            [](const std::string& root) {
                              make_folder(root + "/sticky", 01777);
                              write_at(root + "/sticky/creds", alice_line());
                              return root + "/sticky/creds";
                            }},
                    Trusted{"LinkToAPrivateFile",
                            [](const std::string& root) {
                              make_folder(root + "/etc", 0755);
                              write_at(root + "/etc/real", alice_line());
                              EXPECT_EQ(::symlink("etc/real", (root + "/creds").c_str()), 0);
                              return root + "/creds";
                            }},
                    Trusted{"RelativePath",
                            [](const std::string& root) {
                              write_at(root + "/creds", alice_line());
                              // From the current folder up to /, then down.
                              char* cwd = ::getcwd(nullptr, 0);
                              std::string relative = root.substr(1) + "/creds";
                              for (const char* c = cwd; *c != '\0'; ++c) {
                                if (*c == '/' && c[1] != '\0') relative = "../" + relative;
                              }
                              std::free(cwd);
                              return relative;
                            }}),
    [](const testing::TestParamInfo<Trusted>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
