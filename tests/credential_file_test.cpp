/*
 * Edits a credential file through read, then set_password or remove_user, then write, and checks
 * which lines change. The two tables look at the edited text in memory, as text() returns it,
 * without writing it back. The tests after them write the file and check its mode, what is left in
 * the folder and that CredentialTable can load the result, and last come the errors for paths that
 * cannot be opened. Each test works in a temporary folder of its own.
 */
#include "auth/credential_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/credentials.h"
#include "auth/password_hash.h"
#include "files.h"

namespace {

using TestSupport::TempDir;

// The file's lines with the entry set_password made for user shown as
// "user:NEW", after checking that its hash is a yescrypt hash of password.
std::string with_new_entry_marked(const std::string& text, const std::string& user,
                                  const std::string& password) {
  std::istringstream lines(text);
  std::string line;
  std::string marked;
  while (std::getline(lines, line)) {
    // A salted hash has no fixed text to compare with, so a new entry is recognised by the "$y$"
    // of yescrypt and verified against the password. The colon keeps "alice2:" from matching
    // alice, and an old entry such as "alice:OLD" does not match and stays visible.
    const std::string prefix = user + ":$y$";
    if (line.rfind(prefix, 0) == 0) {
      EXPECT_TRUE(PasswordHash::verify(password, line.substr(user.size() + 1))) << line;
      line = user + ":NEW";
    }
    marked += line + "\n";
  }
  return marked;
}

enum class Change { SET, REMOVE };

struct ChangeCase {
  std::string name;
  std::optional<std::string> before;  // no file when empty
  Change change;
  std::string user;
  bool result;        // set_password: replaced; remove_user: found
  std::string after;  // text(), the new entry as "user:NEW"
};

class CredentialFileChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(CredentialFileChanges, TouchOnlyTheUsersEntries) {
  const ChangeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("credentials");
  if (c.before) TestSupport::write_file(dir, "credentials", *c.before);
  // With true a missing file is accepted and can be edited like an empty one; exists() tells the
  // two apart.
  CredentialFile file = CredentialFile::read(path, true);
  EXPECT_EQ(file.exists(), c.before.has_value());
  const bool result =
      c.change == Change::SET ? file.set_password(c.user, "pw 1") : file.remove_user(c.user);
  EXPECT_EQ(result, c.result);
  // After a removal no line has a "$y$" entry for the user, so the marking replaces nothing and
  // the remaining lines are compared as they are.
  EXPECT_EQ(with_new_entry_marked(file.text(), c.user, "pw 1"), c.after);
}

// A new entry takes the place of the user's first one, and later ones are dropped: entries for
// alice, bob and alice again become alice's new one and bob's. A user without an entry is added at
// the end. Comments, blank lines and malformed lines stay where they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialFileChanges,
    ::testing::Values(ChangeCase{"AddToMissingFile", std::nullopt, Change::SET, "alice", false,
                                 "alice:NEW\n"},
                      ChangeCase{"AddAfterOtherLines", "# staff\nbob:H\n\n", Change::SET, "alice",
                                 false, "# staff\nbob:H\n\nalice:NEW\n"},
                      ChangeCase{"ReplaceInPlace", "# s\nalice:OLD\nbob:H", Change::SET, "alice",
                                 true, "# s\nalice:NEW\nbob:H\n"},
                      ChangeCase{"ReplaceDropsLaterEntries", "alice:A\nbob:H\nalice:B\n",
                                 Change::SET, "alice", true, "alice:NEW\nbob:H\n"},
                      ChangeCase{"LongerNameIsAnotherUser", "alice2:H\n", Change::SET, "alice",
                                 false, "alice2:H\nalice:NEW\n"},
                      ChangeCase{"CommentedEntryIsKept", "#alice:H\n", Change::SET, "alice", false,
                                 "#alice:H\nalice:NEW\n"},
                      ChangeCase{"MalformedLineIsKept", "garbage\n", Change::SET, "alice", false,
                                 "garbage\nalice:NEW\n"},
                      ChangeCase{"RemoveEveryEntry", "alice:A\nbob:H\nalice:B\n", Change::REMOVE,
                                 "alice", true, "bob:H\n"},
                      ChangeCase{"RemoveKeepsLongerName", "alice2:H\nalice:A\n", Change::REMOVE,
                                 "alice", true, "alice2:H\n"},
                      ChangeCase{"RemoveUnknownChangesNothing", "# c\nbob:H", Change::REMOVE,
                                 "alice", false, "# c\nbob:H\n"}),
    [](const auto& param_info) { return param_info.param.name; });

struct RefusalCase {
  std::string name;
  std::string user;
  std::string password;
  std::string message;
};

class CredentialFileRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CredentialFileRefuses, WhatTheServerCouldNotUseAndChangesNothing) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  TestSupport::write_file(dir, "credentials", "bob:H\n");
  CredentialFile file = CredentialFile::read(dir.file("credentials"), false);
  try {
    file.set_password(c.user, c.password);
    FAIL() << "set";
  } catch (const CredentialRefused& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  // A refused call must fail before it edits anything, so the text is still the one that was read.
  EXPECT_EQ(file.text(), "bob:H\n");
}

const std::string kBadUser =
    "user name must not be empty nor contain ':', '/', '|', a blank or a control character";

// The NUL case passes the length 3, since a string made from the literal alone would end after
// "a". In "al\x01ice" the escape stops before the 'i', which is not a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialFileRefuses,
    ::testing::Values(RefusalCase{"EmptyUser", "", "pw", kBadUser},
                      RefusalCase{"UserWithBlank", "al ice", "pw", kBadUser},
                      RefusalCase{"UserWithSlash", "al/ice", "pw", kBadUser},
                      RefusalCase{"UserWithBar", "al|ice", "pw", kBadUser},
                      RefusalCase{"UserWithColon", "al:ice", "pw", kBadUser},
                      RefusalCase{"UserWithTab", "al\tice", "pw", kBadUser},
                      RefusalCase{"UserWithControl", "al\x01ice", "pw", kBadUser},
                      RefusalCase{"EmptyPassword", "alice", "", "password must not be empty"},
                      RefusalCase{"PasswordWithBar", "alice", "a|b",
                                  "password must not contain '|'"},
                      RefusalCase{"PasswordWithNul", "alice", std::string("a\0b", 3),
                                  "password must not contain a NUL byte"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(CredentialFile, WriteMakesANewFilePrivateAndTheServerLoadsIt) {
  TempDir dir;
  const std::string path = dir.file("credentials");
  CredentialFile file = CredentialFile::read(path, true);
  file.set_password("alice", "correct horse");
  file.write();
  // The file holds password hashes, so a new one is readable and writable by its owner alone.
  EXPECT_EQ(TestSupport::file_mode(path), 0600u);
  // The whole folder is compared, so any other file left behind by write would show.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"credentials"});
  std::ostringstream warnings;
  const CredentialTable table = CredentialTable::load(path, warnings);
  // Name and password are joined by '/', the same form as the text of a LOGIN message.
  EXPECT_TRUE(table.check_credentials("alice/correct horse"));
  EXPECT_EQ(warnings.str(), "");
}

TEST(CredentialFile, RewriteKeepsTheModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  // 0640 differs from the 0600 of a new file, so a rewrite that did not carry the old mode over
  // would be noticed.
  const std::string path = TestSupport::write_file(dir, "credentials", "alice:A\nbob:B\n", 0640);
  CredentialFile file = CredentialFile::read(path, false);
  ASSERT_TRUE(file.remove_user("alice"));
  file.write();
  EXPECT_EQ(TestSupport::file_mode(path), 0640u);
  // Read again from disk, since the text in memory would be right even if write had stored
  // nothing.
  EXPECT_EQ(CredentialFile::read(path, false).text(), "bob:B\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"credentials"});
}

TEST(CredentialFile, FileProblemsNameTheFileAndTheReason) {
  TempDir dir;
  const std::string absent = dir.file("absent");
  try {
    CredentialFile::read(absent, false);
    FAIL() << "read";
  } catch (const CredentialFileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + absent + ": No such file or directory");
  }
  // The folder is locked before the file is read, so a missing one fails
  // there, also when a missing file would do.
  const std::string unreachable = dir.file("missing-dir/credentials");
  try {
    CredentialFile::read(unreachable, true);
    FAIL() << "read";
  } catch (const CredentialFileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open the folder of " + unreachable +
                                         ": No such file or directory");
  }
  // A path whose folder is a plain file.
  const std::string in_file = dir.file("plain") + "/credentials";
  // With a plain file in the folder's place, opening the folder fails for another reason than a
  // missing one, and the message has to give that reason.
  TestSupport::write_file(dir, "plain", "");
  try {
    CredentialFile::read(in_file, true);
    FAIL() << "read";
  } catch (const CredentialFileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open the folder of " + in_file + ": Not a directory");
  }
}

}  // namespace
