/*
 * Checks password hashing through its whole round: a hash made under a given scheme and cost has
 * to pass the soundness check, match its own password and reject near misses. The same cases run
 * for three schemes. The remaining tests cover bad input, where making a new hash throws, hashing
 * with a given setting returns an empty string, and verifying says no.
 */
#include "auth/password_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SchemeCase {
  std::string name;
  std::string scheme;
  unsigned long cost;
};

class PasswordHashSchemes : public ::testing::TestWithParam<SchemeCase> {};

// The near misses are one character short, one trailing space and an empty password. The one with
// a NUL is 13 bytes: the 11 of the password, the NUL and an "x".
TEST_P(PasswordHashSchemes, HashVerifiesOnlyItsPassword) {
  const std::string hash = PasswordHash::hash("s3cret pass", GetParam().scheme, GetParam().cost);
  EXPECT_EQ(hash.rfind(GetParam().scheme, 0), 0u) << hash;
  EXPECT_TRUE(PasswordHash::sound(hash)) << hash;
  EXPECT_TRUE(PasswordHash::verify("s3cret pass", hash));
  EXPECT_FALSE(PasswordHash::verify("s3cret pas", hash));
  EXPECT_FALSE(PasswordHash::verify("s3cret pass ", hash));
  EXPECT_FALSE(PasswordHash::verify("", hash));
  // crypt reads up to a NUL; a password holding one is not its prefix.
  EXPECT_FALSE(PasswordHash::verify(std::string("s3cret pass\0x", 13), hash));
  // A second hash of the same password has its own salt.
  EXPECT_NE(PasswordHash::hash("s3cret pass", GetParam().scheme, GetParam().cost), hash);
  // The same setting gives the same hash: what the table's dummy relies on.
  EXPECT_EQ(PasswordHash::hash_with_setting("s3cret pass", hash), hash);
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordHashSchemes,
                         ::testing::Values(SchemeCase{"Yescrypt", "$y$", 0},
                                           SchemeCase{"Bcrypt", "$2b$", 4},
                                           SchemeCase{"Sha512", "$6$", 1000}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(PasswordHash, UnknownSchemeThrowsWithTheLibrarysReason) {
  try {
    PasswordHash::hash("pw", "$unknown$");
    FAIL() << "hashed";
  } catch (const PasswordHash::HashError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("crypt_gensalt_rn failed: ", 0), 0u) << e.what();
    EXPECT_NE(e.error_number(), 0);
  }
}

TEST(PasswordHash, MisshapenHashesAreNotSoundAndMatchNothing) {
  const std::string hash = PasswordHash::hash("pw", "$6$", 1000);
  // Keeps everything up to the last "$": scheme, rounds and salt, without the digest that follows.
  const std::string setting = hash.substr(0, hash.rfind('$') + 1);
  for (const std::string& stored :
       {hash.substr(0, hash.size() - 3), hash + "x", setting, std::string("pw"), std::string()}) {
    EXPECT_FALSE(PasswordHash::sound(stored)) << stored;
    EXPECT_FALSE(PasswordHash::verify("pw", stored)) << stored;
  }
}

// Unlike hash, which throws for the same unknown scheme, this reports failure by an empty string.
TEST(PasswordHash, RefusedSettingGivesNoHash) {
  EXPECT_EQ(PasswordHash::hash_with_setting("pw", "$unknown$salt"), "");
  EXPECT_EQ(PasswordHash::hash_with_setting("pw", ""), "");
}

}  // namespace
