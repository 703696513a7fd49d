// The device tokens file: its format, the checks it shares with the
// credential file, finding a token by its digest, and the edits the
// accounts program makes; and the session key file beside the database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/device_tokens.h"
#include "auth/secret_key.h"
#include "files.h"

namespace {

using TestSupport::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kDigest(64, 'a');

struct TokenLines {
  const char* name;
  std::string text;
  std::string error;  // "" when the file loads
};

TEST(DeviceTokens, ParseAcceptsTheFormatAndNamesTheFirstBadLine) {
  const TokenLines cases[] = {
      {"Empty", "", ""},
      {"CommentsAndBlanks", "# tokens\n\n  \nbump-1:kitchen:sha256:" + kDigest + "\n", ""},
      {"TwoTokensOneUser", "a:kitchen:sha256:" + kDigest + "\nb:kitchen:sha256:" + std::string(64, 'b') + "\n", ""},
      {"MissingField", "bump-1:kitchen:" + kDigest + "\n", "test:1: expected NAME:USER:sha256:HEX"},
      {"ExtraField", "bump-1:kitchen:sha256:" + kDigest + ":x\n", "test:1: expected NAME:USER:sha256:HEX"},
      {"NameWithBlank", "bump 1:kitchen:sha256:" + kDigest + "\n",
       "test:1: invalid token name (empty, or with '/', '|', a blank or a control character)"},
      {"EmptyUser", "bump-1::sha256:" + kDigest + "\n", "test:1: invalid user name for token bump-1"},
      {"OtherDigest", "bump-1:kitchen:md5:" + kDigest + "\n", "test:1: unsupported digest for token bump-1 (use sha256)"},
      {"ShortDigest", "bump-1:kitchen:sha256:" + kDigest.substr(1) + "\n",
       "test:1: digest of token bump-1 is not 64 lower-case hex digits"},
      {"UpperCaseDigest", "bump-1:kitchen:sha256:" + std::string(64, 'A') + "\n",
       "test:1: digest of token bump-1 is not 64 lower-case hex digits"},
      {"DuplicateName", "# x\nbump:a:sha256:" + kDigest + "\nbump:b:sha256:" + kDigest + "\n",
       "test:3: duplicate token name bump"},
      {"ByteOrderMark", "\xef\xbb\xbf" "bump:a:sha256:" + kDigest + "\n",
       "test:1: byte-order mark (save the file as UTF-8 without one)"},
  };
  for (const TokenLines& c : cases) {
    try {
      DeviceTokens::parse(c.text, "test");
      EXPECT_EQ(c.error, "") << c.name;
    } catch (const TokenFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(DeviceTokens, FindsATokenByItsDigestAndNothingElse) {
  const std::string token = DeviceTokens::generate();
  const std::string other = DeviceTokens::generate();
  ASSERT_EQ(token.size(), 4u + 64u);
  EXPECT_EQ(token.rfind("obt_", 0), 0u);
  EXPECT_NE(token, other);
  // Two more tokens whose digests share the lookup's first 8 bytes with
  // the one sought: only the whole digest decides.
  const std::string digest = DeviceTokens::digest_of(token);
  std::string near_a = digest, near_b = digest;
  near_a[31] ^= 1;
  near_b[8] ^= 1;
  const DeviceTokens tokens = DeviceTokens::parse(DeviceTokens::line_of("near-a", "x", near_a) + "\n" +
                                                      DeviceTokens::line_of("bump-1", "kitchen", digest) + "\n" +
                                                      DeviceTokens::line_of("near-b", "y", near_b) + "\n",
                                                  "test");
  const DeviceTokens::Token* found = tokens.find(token);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "bump-1");
  EXPECT_EQ(found->user, "kitchen");
  for (const std::string& wrong : {other, token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0"),
                                   token.substr(4), "OBT_" + token.substr(4), token + "0", std::string()}) {
    EXPECT_EQ(tokens.find(wrong), nullptr) << wrong;
  }
  EXPECT_EQ(tokens.named("bump-1"), found);
  EXPECT_EQ(tokens.named("bump-2"), nullptr);
}

TEST(DeviceTokens, LoadTrustsWhatTheCredentialFileWouldOnly) {
  TempDir dir;
  std::ostringstream warnings;
  // No file: no tokens, and no word about it.
  const DeviceTokens none = DeviceTokens::load(dir.file("creds.tokens"), warnings);
  EXPECT_FALSE(none.exists());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(warnings.str(), "");

  const std::string line = DeviceTokens::line_of("bump-1", "kitchen", std::string(32, 'x')) + "\n";
  const std::string readable = TestSupport::write_file(dir, "readable.tokens", line, 0644);
  EXPECT_EQ(DeviceTokens::load(readable, warnings).size(), 1u);
  EXPECT_EQ(warnings.str(), "Warning: " + readable +
                                " can be read by group or others; keep it 0600 as the credential file\n");

  const std::string writable = TestSupport::write_file(dir, "writable.tokens", line, 0622);
  ASSERT_EQ(::chmod(writable.c_str(), 0622), 0);
  try {
    DeviceTokens::load(writable, warnings);
    ADD_FAILURE() << "loaded";
  } catch (const TokenFileError& e) {
    EXPECT_EQ(std::string(e.what()), writable + ": writable by others");
  }
  const std::string folder = dir.file("open");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string in_open = folder + "/creds.tokens";
  std::ofstream(in_open) << line;
  ASSERT_EQ(::chmod(in_open.c_str(), 0600), 0);
  try {
    DeviceTokens::load(in_open, warnings);
    ADD_FAILURE() << "loaded";
  } catch (const TokenFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              in_open + ": folder " + folder + " can be written by group or others (and has no sticky bit)");
  }
}

TEST(DeviceTokenFile, AddListRemoveKeepOtherLinesAndTheTokenOnlyAsItsDigest) {
  TempDir dir;
  const std::string path = dir.file("creds.tokens");
  std::string first;
  {
    DeviceTokenFile file = DeviceTokenFile::read(path, dir.file("creds"));
    first = file.add("kitchen", "bump-1");
    file.write();
  }
  EXPECT_EQ(TestSupport::file_mode(path), 0600u);
  {
    DeviceTokenFile file = DeviceTokenFile::read(path, dir.file("creds"));
    EXPECT_THROW(file.add("kitchen", "bump-1"), TokenRefused);
    EXPECT_THROW(file.add("kitchen", "bump 2"), TokenRefused);
    EXPECT_THROW(file.add("kit:chen", "bump-2"), TokenRefused);
    file.add("counter", "pos");
    file.write();
  }
  const std::string text = read_file(path);
  EXPECT_EQ(text.find(first), std::string::npos);  // only the digest is kept
  std::ostringstream warnings;
  const DeviceTokens loaded = DeviceTokens::load(path, warnings);
  ASSERT_EQ(loaded.size(), 2u);
  ASSERT_NE(loaded.find(first), nullptr);
  EXPECT_EQ(loaded.find(first)->name, "bump-1");

  // A line the operator added by hand stays as it was.
  std::ofstream(path, std::ios::app) << "# spare screen\n";
  {
    DeviceTokenFile file = DeviceTokenFile::read(path, dir.file("creds"));
    EXPECT_FALSE(file.remove("bump-3"));
    EXPECT_TRUE(file.remove("bump-1"));
    ASSERT_EQ(file.list().size(), 1u);
    EXPECT_EQ(file.list()[0].name, "pos");
    file.write();
  }
  const std::string after = read_file(path);
  EXPECT_EQ(after.find("bump-1"), std::string::npos);
  EXPECT_NE(after.find("pos:counter:sha256:"), std::string::npos);
  EXPECT_NE(after.find("# spare screen\n"), std::string::npos);
  EXPECT_EQ(DeviceTokens::load(path, warnings).find(first), nullptr);
}

// The session key: made once (0600, 64 hex digits), the same ever after,
// and refused where someone else could read or choose it.
TEST(SecretKey, IsMadePrivateOnceAndReadTheSameAfterwards) {
  TempDir dir;
  const std::string path = dir.file(SecretKey::kFileName);
  const std::string key = SecretKey::load_or_create(path);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(TestSupport::file_mode(path), 0600u);
  const std::string text = read_file(path);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(SecretKey::load_or_create(path), key);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{SecretKey::kFileName});  // no temporary left

  // Servers starting at once end up with one key.
  TempDir race;
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < 8; ++i) {
    starts.push_back(std::async(std::launch::async, [&] { return SecretKey::load_or_create(race.file("k")); }));
  }
  std::set<std::string> keys;
  for (auto& start : starts) keys.insert(start.get());
  EXPECT_EQ(keys.size(), 1u);
}

TEST(SecretKey, RefusesAKeyOthersCouldReadOrChooseAndOneThatIsNoKey) {
  TempDir dir;
  const std::string key_text = std::string(64, 'c') + "\n";
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"ReadableByGroup", key_text, 0640, "can be read by group or others (make it 0600)"},
      {"ReadableByOthers", key_text, 0604, "can be read by group or others (make it 0600)"},
      {"WritableByOthers", key_text, 0602, "writable by others"},
      {"Short", key_text.substr(2), 0600, "not a session key (64 hex digits and a newline)"},
      {"NotHex", std::string(64, 'g') + "\n", 0600, "not a session key (64 hex digits and a newline)"},
      {"Empty", "", 0600, "not a session key (64 hex digits and a newline)"},
  };
  for (const Case& c : cases) {
    const std::string path = TestSupport::write_file(dir, c.name, c.content, c.mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    try {
      SecretKey::load_or_create(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const SecretKeyError& e) {
      EXPECT_EQ(std::string(e.what()), path + ": " + c.reason) << c.name;
      EXPECT_EQ(std::string(e.what()).find(std::string(8, 'c')), std::string::npos) << c.name;
    }
  }
  try {
    SecretKey::load_or_create(dir.file("missing/session.key"));
    ADD_FAILURE() << "made a folder";
  } catch (const SecretKeyError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot use folder " + dir.file("missing") + ": No such file or directory");
  }
}

}  // namespace
