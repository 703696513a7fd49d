// The accounts program run for real on temporary credential files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "files.h"
#include "processes.h"

namespace {

using TestSupport::ChildOptions;
using TestSupport::ChildProcess;
using TestSupport::TempDir;

// Each test makes a fresh TempDir, runs the accounts binary in it and judges the run by its exit
// status, its two output streams and the files left behind. read_file gives the exact bytes, while
// logs_in and CredentialTable::load read the result as a credential table, so a file that merely
// looks right still fails. Piped runs go through accounts(); the terminal tests share
// accounts_options but use a PtyProcess, since there each prompt must be awaited before anything
// is typed. Nothing carries over from one test to the next.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// The accounts program with these arguments.
ChildOptions accounts_options(const std::vector<std::string>& args) {
  ChildOptions options;
  // The binary's path fills argv[0], so args holds just what would be typed after the program
  // name. Empty args, as in the first row of UsageForWrongArguments, run the program bare.
  options.argv = {TestSupport::binary_path("accounts")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

RunResult accounts(const std::vector<std::string>& args, const std::string& input = "") {
  ChildOptions options = accounts_options(args);
  options.stdin_text = input;
  ChildProcess p(options);
  // The exit is awaited before the two texts are taken, so status, out and err all describe the
  // finished run.
  const int status = p.wait_exit();
  return {status, p.stdout_text(), p.stderr_text()};
}

// Opened in binary mode so that comparisons see the bytes as stored. A file that cannot be opened
// gives the empty text, not a failure, so a check that something is absent from the text needs
// another one beside it that the file has content.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loads the table from disk again on each call, so it sees what the last run wrote. The field has
// the form USER/PASSWORD, and load's warnings go to a local stream that nobody reads.
bool logs_in(const std::string& path, const std::string& field) {
  std::ostringstream warnings;
  return CredentialTable::load(path, warnings).check_credentials(field);
}

TEST(Accounts, AddCreatesAPrivateFileWithAYescryptEntry) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  const RunResult run = accounts({"add", path, "alice"}, "correct horse\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Adding password for user alice\n");
  EXPECT_EQ(TestSupport::file_mode(path), 0600u);
  const std::string content = read_file(path);
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
  // text begins that way, npos otherwise. "$y$" is the yescrypt prefix; salt and hash differ from
  // run to run and are not compared.
  EXPECT_EQ(content.rfind("alice:$y$", 0), 0u) << content;
  EXPECT_EQ(content.find("correct horse"), std::string::npos);
  EXPECT_TRUE(logs_in(path, "alice/correct horse"));
  // The newline that ends the piped input is not part of the password, so a login that includes it
  // has to fail.
  EXPECT_FALSE(logs_in(path, "alice/correct horse\n"));
  // The credential file must be the only entry: a temporary or lock file left in the folder would
  // show up here.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"credentials"});
}

TEST(Accounts, AddReplacesInPlaceAndKeepsOtherLinesAndMode) {
  TempDir dir;
  const std::string bob = "bob:" + TestSupport::hash_password("b");
  // The starting file holds what a careless rewrite would lose: a comment, another user's entry, a
  // blank line, a last line without a newline, and a mode other than the 0600 of a new file.
  const std::string path = TestSupport::write_file(
      dir, "credentials", "# staff\n" + bob + "\n\nalice:" + TestSupport::hash_password("old"),
      0640);
  const RunResult run = accounts({"add", path, "alice"}, "new\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Updating password for user alice\n");
  const std::string content = read_file(path);
  // The comment, bob's line and the blank line must return byte for byte, with alice's new entry
  // where her old one stood, not added at the end as a second one.
  EXPECT_EQ(content.rfind("# staff\n" + bob + "\n\nalice:$y$", 0), 0u) << content;
  // The old text ended without a newline. The rewritten one must have it, or a line appended later
  // would run into alice's hash.
  EXPECT_EQ(content.back(), '\n');
  EXPECT_TRUE(logs_in(path, "alice/new"));
  EXPECT_FALSE(logs_in(path, "alice/old"));
  EXPECT_TRUE(logs_in(path, "bob/b"));
  EXPECT_EQ(TestSupport::file_mode(path), 0640u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"credentials"});
}

TEST(Accounts, RemoveDeletesOnlyThatUser) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  ASSERT_EQ(accounts({"add", path, "alice"}, "a\n").status, 0);
  ASSERT_EQ(accounts({"add", path, "bob"}, "b\n").status, 0);
  // alice2 begins with alice, so a removal that compared only the start of a line would take this
  // entry too.
  ASSERT_EQ(accounts({"add", path, "alice2"}, "c\n").status, 0);
  const RunResult run = accounts({"remove", path, "alice"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "Deleting password for user alice\n");
  std::ostringstream warnings;
  const CredentialTable table = CredentialTable::load(path, warnings);
  EXPECT_EQ(table.get_users(), (std::vector<std::string>{"bob", "alice2"}));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"credentials"});

  // Kept to show that a remove which finds no such user leaves the bytes alone, besides answering
  // with status 1.
  const std::string before = read_file(path);
  const RunResult missing = accounts({"remove", path, "carol"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "accounts: user carol not found in " + path + "\n");
  EXPECT_EQ(read_file(path), before);
}

TEST(Accounts, CheckReportsWhatTheServerWould) {
  TempDir dir;
  const std::string good = dir.file("good");
  ASSERT_EQ(accounts({"add", good, "alice"}, "a\n").status, 0);
  ASSERT_EQ(accounts({"add", good, "bob"}, "b\n").status, 0);
  RunResult run = accounts({"check", good});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, good + ": 2 accounts, the server would load it\n");
  EXPECT_EQ(run.err, "");

  const std::string bad = TestSupport::write_file(dir, "bad", "# x\nalice:secret\n");
  run = accounts({"check", bad});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.err, "Error: " + bad +
                         ":2: unsupported or malformed hash for user alice (use yescrypt, bcrypt "
                         "or sha512-crypt)\n");

  // The same bytes as the good file, so the mode alone causes the warning. It remains a warning:
  // the status is 0, because the table still loads.
  const std::string open = TestSupport::write_file(dir, "open", read_file(good), 0644);
  run = accounts({"check", open});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Warning: " + open +
                         " can be read by group or others; password hashes can be attacked "
                         "offline\n");

  run = accounts({"check", dir.file("absent")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "accounts: cannot open " + dir.file("absent") + ": No such file or directory\n");
}

struct Refusal {
  // Used as the name of the test case by the lambda at the end of the instantiation, so it must be
  // unique and made of letters and digits, as googletest requires of parameter names.
  std::string name;
  std::string user;
  std::string input;
  std::string message;
};

class AccountsRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(AccountsRefuses, WhatTheServerCouldNotUseAndLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  const RunResult run = accounts({"add", path, GetParam().user}, GetParam().input);
  EXPECT_EQ(run.status, 6);
  EXPECT_EQ(run.err, "accounts: " + GetParam().message + "\n");
  // The folder must stay empty, so the refusal has to come before the credential file or any
  // helper file is left there.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

const std::string kBadUser =
    "user name must not be empty nor contain ':', '/', '|', a blank or a control character";

// The rules themselves are CredentialFile's (credential_file_test); these
// show that the program maps a refusal to its status before writing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountsRefuses,
    ::testing::Values(Refusal{"UserWithBlank", "al ice", "pw\n", kBadUser},
                      Refusal{"EmptyPassword", "alice", "\n", "password must not be empty"},
                      Refusal{"NoInput", "alice", "", "password must not be empty"},
                      Refusal{"PasswordWithBar", "alice", "a|b\n",
                              "password must not contain '|'"}),
    [](const auto& param_info) { return param_info.param.name; });

// Device tokens beside the credential file: shown once, kept as digests,
// listed and removed by name; the credential file stays as it was.
TEST(Accounts, TokenAddListRemoveAndCheck) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  ASSERT_EQ(accounts({"add", path, "alice"}, "a\n").status, 0);
  // wall gets the display mode only, which is what brings the warning when its token is added
  // below. alice is added without --modes, and her token's message, compared in full, has no such
  // warning.
  ASSERT_EQ(accounts({"add", "--modes", "display", path, "wall"}, "w\n").status, 0);
  const std::string credentials_before = read_file(path);
  const std::string tokens = path + ".tokens";

  RunResult run = accounts({"token", "add", path, "alice", "bump-1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Four characters of "obt_", 64 more and the newline make 69. The length is asserted first, so
  // that the 68 characters cut out next are the whole token without its newline.
  ASSERT_EQ(run.out.size(), 4u + 64u + 1u) << run.out;
  const std::string token = run.out.substr(0, 68);
  EXPECT_EQ(token.rfind("obt_", 0), 0u);
  EXPECT_EQ(run.err, "Adding device token bump-1 for user alice to " + tokens +
                         "\nThe token is shown only now. A page opened with #token=TOKEN logs in with it;\n"
                         "a machine sends \"Authorization: Bearer TOKEN\".\n");
  EXPECT_EQ(TestSupport::file_mode(tokens), 0600u);
  // The search uses the token without its newline; with it, a token stored in the middle of a line
  // would go unnoticed.
  EXPECT_EQ(read_file(tokens).find(token), std::string::npos);
  EXPECT_EQ(read_file(path), credentials_before);

  run = accounts({"token", "add", path, "wall", "screen"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Warning: user wall has no updater mode: the pages refuse its token until it has\n"),
            std::string::npos)
      << run.err;

  struct TokenRefusal {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // These rows rely on bump-1 and screen having been added above. The last one names a missing
  // credential file, and the message must name that file and not its tokens file.
  const TokenRefusal refusals[] = {
      {{"token", "add", path, "carol", "x"}, 1, "accounts: user carol not found in " + path + "\n"},
      {{"token", "add", path, "alice", "bump-1"}, 6, "accounts: a token called bump-1 exists already\n"},
      {{"token", "add", path, "alice", "bump 2"}, 6,
       "accounts: token name must not be empty nor contain ':', '/', '|', a blank or a control character\n"},
      {{"token", "remove", path, "bump-9"}, 1, "accounts: device token bump-9 not found in " + tokens + "\n"},
      {{"token", "add", dir.file("absent"), "alice", "x"}, 1,
       "accounts: cannot open " + dir.file("absent") + ": No such file or directory\n"},
  };
  // Taken after both tokens were added and compared once all the refusals have run, so a single
  // changed byte in any of them fails the test.
  const std::string tokens_before = read_file(tokens);
  for (const TokenRefusal& r : refusals) {
    run = accounts(r.args);
    EXPECT_EQ(run.status, r.status) << r.err;
    EXPECT_EQ(run.err, r.err);
    // A refused add must print no token: whoever ran it would otherwise hold one that was not
    // stored.
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(read_file(tokens), tokens_before);

  run = accounts({"token", "list", path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "bump-1 alice\nscreen wall\n");
  run = accounts({"check", path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, path + ": 2 accounts, the server would load it\n" + tokens +
                         ": 2 device tokens, the server would load it\n");
  run = accounts({"token", "remove", path, "bump-1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(accounts({"token", "list", path}).out, "screen wall\n");

  // A token of a user the credential file no longer has: check says so.
  ASSERT_EQ(accounts({"remove", path, "wall"}).status, 0);
  // bump-1 is gone already, so screen is the only token left and its warning is the whole error
  // text.
  run = accounts({"check", path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Warning: device token screen is for user wall, who is not in " + path + "\n");
  // The temporary stream closes at the end of this statement, so the appended line is on disk
  // before the next check reads the file.
  std::ofstream(tokens, std::ios::app) << "broken\n";
  run = accounts({"check", path});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.err, "Error: " + tokens + ":3: expected NAME:USER:sha256:HEX\n");
}

// The server's user must read the tokens as it reads the accounts: a new
// tokens file belongs to the credential file's owner (root gives it away).
TEST(Accounts, ANewTokensFileBelongsToTheCredentialFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  TempDir dir;
  const std::string path = dir.file("credentials");
  ASSERT_EQ(accounts({"add", path, "alice"}, "a\n").status, 0);
  // Both ids differ from root's 0, so a tokens file that simply kept its creator as owner would be
  // caught.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(accounts({"token", "add", path, "alice", "bump-1"}).status, 0);
  struct stat info {};
  ASSERT_EQ(::stat((path + ".tokens").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  // The mask drops the file type bits of st_mode but keeps setuid, setgid and sticky, so those
  // must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(Accounts, UsageForWrongArguments) {
  // Covers a bare run, too few arguments, one too many for add, and unknown words (list, token
  // show). Each must end with status 2 and the usage text; only its first two lines are compared.
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"add"}, {"add", "f"}, {"check"}, {"remove", "f"}, {"list", "f"}, {"add", "f", "u", "x"},
      {"token"}, {"token", "add", "f", "u"}, {"token", "list"}, {"token", "remove", "f"}, {"token", "show", "f"}};
  for (const auto& args : wrong) {
    const RunResult run = accounts(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("Usage:\n  accounts add [--modes MODES] FILE USER\n", 0), 0u) << run.err;
  }
}

TEST(Accounts, UnwritableDirectoryIsAFileProblem) {
  TempDir dir;
  // The user and password are acceptable here, so status 1 can only come from the folder, unlike
  // the 6 of a refused entry.
  const std::string path = dir.file("missing-dir/credentials");
  const RunResult run = accounts({"add", path, "alice"}, "pw\n");
  EXPECT_EQ(run.status, 1);
  // The folder is locked before the file is read.
  EXPECT_EQ(run.err, "accounts: cannot open the folder of " + path + ": No such file or directory\n");
}

// On a pseudo-terminal as its standard streams, as an operator would run it.
TEST(Accounts, OnATerminalReadsThePasswordTwiceWithoutEcho) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  TestSupport::PtyProcess run(accounts_options({"add", path, "alice"}));
  // Typing waits for the prompt because a terminal echoes whatever arrives while echo is still on,
  // which would put the password into the output searched below.
  ASSERT_TRUE(run.wait_for("New password: "));
  run.type("tty secret\n");
  ASSERT_TRUE(run.wait_for("Re-type new password: "));
  run.type("tty secret\n");
  EXPECT_EQ(run.wait_exit(), 0) << run.output();
  EXPECT_EQ(run.output().find("tty secret"), std::string::npos) << run.output();
  EXPECT_TRUE(logs_in(path, "alice/tty secret"));
}

TEST(Accounts, OnATerminalRefusesPasswordsThatDiffer) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  TestSupport::PtyProcess run(accounts_options({"add", path, "alice"}));
  ASSERT_TRUE(run.wait_for("New password: "));
  run.type("one\n");
  ASSERT_TRUE(run.wait_for("Re-type new password: "));
  run.type("two\n");
  // Status 3 belongs to two entries that differ, apart from the 6 of a password that is refused
  // for itself.
  EXPECT_EQ(run.wait_exit(), 3);
  EXPECT_NE(run.output().find("accounts: password verification error"), std::string::npos)
      << run.output();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

}  // namespace
