/*
 * Checks how credential text becomes a CredentialTable and how login fields are matched against
 * it. Tables of cases feed parameterized tests: refused texts go through parse and are compared by
 * their exact error, accepted ones are then queried with check_credentials. The file separates
 * user and hash with ':', a login field separates user and password with '/'. The label "creds"
 * handed to parse comes back at the start of each error; the load tests use real paths in a
 * temporary folder and also compare the warnings stream.
 */
#include "auth/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "files.h"

namespace {

using TestSupport::hash_password;

// One sha512 hash, made once: hashing is the slow part of these tests.
const std::string& secret_hash() {
  // Filled on the first call, so it is ready even while the case tables are being built, before a
  // test body runs.
  static const std::string hash = hash_password("secret");
  return hash;
}

struct LoadErrorCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string content;
  std::string expected;
};

std::vector<LoadErrorCase> load_error_cases() {
  const std::string& h = secret_hash();
  // Shared by the cases with a bad user name. It does not quote the name, unlike the hash text
  // below, which fits only cases whose faulty line belongs to alice.
  const std::string user_text =
      "invalid user name (empty, or with '/', '|', a blank or a control character)";
  const std::string hash_text =
      "unsupported or malformed hash for user alice (use yescrypt, bcrypt "
      "or sha512-crypt)";
  return {
      {"Empty", "", "creds: no accounts"},
      {"OnlyCommentsAndBlanks", "# accounts\n\n  \t\n#alice:" + h + "\n", "creds: no accounts"},
      {"NoColon", "alice\n", "creds:1: expected username:hash"},
      {"LineNumberCountsCommentsAndBlanks", "# c\n\nbob:" + h + "\nalice\n",
       "creds:4: expected username:hash"},
      {"DuplicateUser", "# c\nalice:" + h + "\nalice:" + h + "\n",
       "creds:3: duplicate user name alice"},
      {"EmptyUser", ":" + h + "\n", "creds:1: " + user_text},
      {"UserWithBlank", "al ice:" + h + "\n", "creds:1: " + user_text},
      {"UserWithTab", "al\tice:" + h + "\n", "creds:1: " + user_text},
      {"UserWithSlash", "al/ice:" + h + "\n", "creds:1: " + user_text},
      {"UserWithBar", "al|ice:" + h + "\n", "creds:1: " + user_text},
      {"UserWithControl", "al\x01ice:" + h + "\n", "creds:1: " + user_text},
      {"UserWithDelete", "alice\x7f:" + h + "\n", "creds:1: " + user_text},
      {"LeadingBlank", " alice:" + h + "\n", "creds:1: " + user_text},
      // A bare word would be taken as an old DES salt.
      {"BareWord", "alice:secret\n", "creds:1: " + hash_text},
      {"EmptyHash", "alice:\n", "creds:1: " + hash_text},
      {"Md5Crypt", "alice:" + hash_password("secret", "$1$", 0) + "\n", "creds:1: " + hash_text},
      {"Sha256Crypt", "alice:" + hash_password("secret", "$5$", 1000) + "\n",
       "creds:1: " + hash_text},
      {"TruncatedHash", "alice:" + h.substr(0, h.size() - 3) + "\n", "creds:1: " + hash_text},
      {"SaltWithoutHash", "alice:" + h.substr(0, h.rfind('$') + 1) + "\n", "creds:1: " + hash_text},
      {"CarriageReturn", "alice:" + h + "\r\n", "creds:1: " + hash_text},
      {"TrailingBlank", "alice:" + h + " \n", "creds:1: " + hash_text},
      {"SecondLineBad", "bob:" + h + "\nalice:nothing\n", "creds:2: " + hash_text},
  };
}

class CredentialLoadErrors : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(CredentialLoadErrors, RefuseTheWholeFileWithFileLineAndReason) {
  try {
    CredentialTable::parse(GetParam().content, "creds");
    // Reached only if parse did not throw. FAIL returns from the test, and an exception of another
    // type is not caught here, so it fails the test too.
    FAIL() << "loaded";
  } catch (const CredentialError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CredentialLoadErrors, ::testing::ValuesIn(load_error_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

struct SchemeCase {
  std::string name;
  std::string prefix;
  // Handed to hash_password with the prefix. Its scale depends on the scheme, as the rows below
  // show: 4 for bcrypt, 5000 for sha512.
  unsigned long count;
};

class CredentialSchemes : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(CredentialSchemes, VerifyTheRightPasswordOnly) {
  const std::string hash = hash_password("s3cret pass", GetParam().prefix, GetParam().count);
  // rfind with position 0 can match only at the start, so this is a prefix test. Without it, a
  // hash of another scheme could pass the checks below and leave the intended one untested.
  ASSERT_EQ(hash.rfind(GetParam().prefix, 0), 0u) << hash;
  CredentialTable table = CredentialTable::parse("carol:" + hash + "\n", "creds");
  // The password holds a blank, which a user name may not. The refused fields are one letter
  // short, one letter long, and the right password under a user who is not in the table.
  EXPECT_TRUE(table.check_credentials("carol/s3cret pass"));
  EXPECT_FALSE(table.check_credentials("carol/s3cret pas"));
  EXPECT_FALSE(table.check_credentials("carol/s3cret passs"));
  EXPECT_FALSE(table.check_credentials("dave/s3cret pass"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CredentialSchemes,
                         ::testing::Values(SchemeCase{"Yescrypt", "$y$", 0},
                                           SchemeCase{"Bcrypt2b", "$2b$", 4},
                                           SchemeCase{"Bcrypt2y", "$2y$", 4},
                                           SchemeCase{"Sha512", "$6$", 5000}),
                         [](const auto& param_info) { return param_info.param.name; });

struct LoginCase {
  std::string name;
  std::string field;
  bool accepted;
};

class CredentialLogins : public ::testing::TestWithParam<LoginCase> {
 protected:
  // Parsed once and shared by all the cases, which is why it is const; check_credentials must
  // therefore stay callable on a const table.
  static const CredentialTable& table() {
    static const CredentialTable t = CredentialTable::parse(
        "# staff\nalice:" + secret_hash() + "\ncarol:" + hash_password("a/b") + "\n", "creds");
    return t;
  }
};

TEST_P(CredentialLogins, MatchUserAndPasswordExactly) {
  EXPECT_EQ(table().check_credentials(GetParam().field), GetParam().accepted);
}

// The length 14 in the NUL case is needed: 12 bytes of "alice/secret", the NUL and the 'x'. Built
// from the bare literal, the string would end at the NUL and be the accepted login. "alice/a/b"
// carries carol's password, so it shows that a password counts only for its own user.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialLogins,
    ::testing::Values(LoginCase{"Right", "alice/secret", true},
                      // Only the first '/' separates: the password may hold more.
                      LoginCase{"PasswordWithSlash", "carol/a/b", true},
                      LoginCase{"WrongPassword", "alice/wrong", false},
                      LoginCase{"UnknownUser", "bob/secret", false},
                      LoginCase{"NoSlash", "alice", false},
                      LoginCase{"NoSlashUserAndPassword", "alicesecret", false},
                      LoginCase{"EmptyPassword", "alice/", false},
                      LoginCase{"EmptyUser", "/secret", false}, LoginCase{"Empty", "", false},
                      LoginCase{"LeadingBlank", " alice/secret", false},
                      LoginCase{"TrailingBlank", "alice/secret ", false},
                      LoginCase{"BlankBeforeSlash", "alice /secret", false},
                      LoginCase{"UserCase", "Alice/secret", false},
                      LoginCase{"PasswordCase", "alice/Secret", false},
                      LoginCase{"OtherUsersPassword", "alice/a/b", false},
                      LoginCase{"TrailingNewline", "alice/secret\n", false},
                      // crypt stops at NUL; what follows it must still count.
                      LoginCase{"NulInPassword", std::string("alice/secret\0x", 14), false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(CredentialTable, KeepsUsersInFileOrder) {
  // The comment between the accounts must leave no gap in the list, and bob's line ends without a
  // newline yet still counts.
  CredentialTable table = CredentialTable::parse(
      "zed:" + secret_hash() + "\n#x\nalice:" + secret_hash() + "\nbob:" + secret_hash(), "creds");
  EXPECT_EQ(table.get_users(), (std::vector<std::string>{"zed", "alice", "bob"}));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.has_user("bob"));
  EXPECT_FALSE(table.has_user("Bob"));
}

TEST(CredentialTable, LoadOfMissingFileNamesFileAndReason) {
  TestSupport::TempDir dir;
  // Only a path is made here, no file. The error expected below has no line number, since nothing
  // was read.
  const std::string path = dir.file("absent");
  std::ostringstream warnings;
  try {
    CredentialTable::load(path, warnings);
    FAIL() << "loaded";
  } catch (const CredentialError& e) {
    EXPECT_EQ(std::string(e.what()), path + ": cannot open: No such file or directory");
  }
}

TEST(CredentialTable, LoadOfPrivateFileGivesNoWarning) {
  TestSupport::TempDir dir;
  // No mode is given, so the empty warnings below depend on write_file's default keeping group and
  // others from reading.
  const std::string path = TestSupport::write_file(dir, "creds", "alice:" + secret_hash() + "\n");
  std::ostringstream warnings;
  CredentialTable table = CredentialTable::load(path, warnings);
  EXPECT_TRUE(table.check_credentials("alice/secret"));
  EXPECT_EQ(warnings.str(), "");
}

TEST(CredentialTable, LoadOfFileOthersCanReadWarnsOnceAndGoesOn) {
  TestSupport::TempDir dir;
  // 0640 opens the file to the group alone, 0604 to others alone, 0644 to both: either read bit is
  // enough for the warning.
  for (mode_t mode : {0640, 0604, 0644}) {
    const std::string path =
        TestSupport::write_file(dir, "creds", "alice:" + secret_hash() + "\n", mode);
    // A new stream for each mode, so that comparing its whole text proves one warning per load,
    // not one per process.
    std::ostringstream warnings;
    CredentialTable table = CredentialTable::load(path, warnings);
    EXPECT_TRUE(table.check_credentials("alice/secret"));
    EXPECT_EQ(warnings.str(), "Warning: " + path +
                                  " can be read by group or others; password hashes can be "
                                  "attacked offline\n")
        << "mode " << std::oct << mode;
  }
}

TEST(CredentialTable, AcceptsLastLineWithoutNewline) {
  CredentialTable table = CredentialTable::parse("alice:" + secret_hash(), "creds");
  EXPECT_TRUE(table.check_credentials("alice/secret"));
}

TEST(ValidUserName, RefusesWhatTheLoginLineOrFileCouldNotCarry) {
  EXPECT_TRUE(valid_user_name("alice"));
  // The bytes c3 a9 are a UTF-8 letter: bytes above 0x7f are allowed, while 0x7f itself is refused
  // below.
  EXPECT_TRUE(valid_user_name("caf\xc3\xa9-1.x_y@z"));
  // ':' would end the name in the file, '/' would end it in the login field, and '|' separates the
  // fields of protocol lines.
  for (const std::string name : {"", "a b", "a:b", "a/b", "a|b", "a\tb", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(valid_user_name(name)) << name;
  }
}

}  // namespace
