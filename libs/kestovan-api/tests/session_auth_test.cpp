// Session tokens, the session cookie and the signing secret kept in the data home.

#include "session_auth/session_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::api {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;

TEST(SessionToken, ValidUntilTheEndOfItsExpirySecondAndNotAfter) {
  auto token = create_session_token("admin", "s3cret", 168, kNow);
  auto clear = base::base64_decode(token);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->substr(0, clear->rfind(':')), "admin:" + std::to_string(kNow + 604800));
  EXPECT_EQ(clear->substr(clear->rfind(':') + 1),
            base::hmac_sha256_hex("s3cret", "admin:" + std::to_string(kNow + 604800)));
  EXPECT_EQ(verify_session_token(token, "s3cret", kNow + 604800), "admin");
  EXPECT_FALSE(verify_session_token(token, "s3cret", kNow + 604801));
  EXPECT_FALSE(verify_session_token(token, "other", kNow));
}

TEST(SessionToken, EditedMalformedAndForeignTokensFail) {
  auto sign = [](const std::string& payload) { return payload + ":" + base::hmac_sha256_hex("k", payload); };
  auto token = create_session_token("admin", "k", 1, kNow);
  std::string unpadded = token;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {token, "admin"},
      {base::base64_encode(sign("admin:+1700003600")), "admin"},  // a "+" sign is accepted and signed as written
      {base::base64_encode(sign("a:b:" + std::to_string(kNow + 60))), std::nullopt},  // ":" in the user name
      {base::base64_encode("admin:" + std::to_string(kNow + 60)), std::nullopt},      // no signature
      {base::base64_encode(sign("admin:17e8")), std::nullopt},
      {base::base64_encode(sign("admin: 1700003600")), std::nullopt},
      {base::base64_encode(sign("admin:99999999999999999999")), std::nullopt},
      {base::base64_encode("admin:1700003600:" + base::hmac_sha256_hex("k", "root:1700003600")), std::nullopt},
      {base::base64_encode("\xff\xfe:1700003600:x"), std::nullopt},
      {"not base64!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [t, expected] : cases) {
    SCOPED_TRACE(t);
    EXPECT_EQ(verify_session_token(t, "k", kNow), expected);
  }
  if (unpadded != token) {
    EXPECT_FALSE(verify_session_token(unpadded, "k", kNow));
  }
}

TEST(SessionCookie, TheFirstCookieHeaderAndTheFirstMatchingPieceCount) {
  auto parse = [](std::vector<std::string> values) {
    Headers h;
    for (auto& v : values) h.add("Cookie", v);
    return extract_session_cookie(h);
  };
  EXPECT_EQ(parse({"a=1; duskwell_session=T;b=2"}), "T");
  EXPECT_EQ(parse({"  duskwell_session=T  "}), "T");
  EXPECT_EQ(parse({"duskwell_session="}), "");
  EXPECT_EQ(parse({"duskwell_sessionX=1; duskwell_session=B"}), "B");
  EXPECT_EQ(parse({"duskwell_session=A; duskwell_session=B"}), "A");
  EXPECT_FALSE(parse({"a=1", "duskwell_session=T"}));
  EXPECT_FALSE(parse({"duskwell_session=T\x01"}));
  EXPECT_FALSE(parse({}));
  EXPECT_EQ(session_cookie("TOK", 2), "duskwell_session=TOK; Path=/; HttpOnly; SameSite=Strict; Max-Age=7200");
}

class SigningSecret : public ::testing::Test {
 protected:
  kestovan::test::TempDir home;
  types::KernelConfig config = [this] {
    types::KernelConfig c;
    c.home_dir = home.path();
    c.auth.enabled = true;
    c.auth.password_hash = "$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$aGFzaA";
    return c;
  }();
  fs::path secret_file() const { return home.path() / "dashboard_session.secret"; }
};

TEST_F(SigningSecret, TheKeySignsWhenThereIsOne) {
  config.api_key = "  my-key ";
  EXPECT_EQ(session_signing_secret(config), "my-key");
  config.auth.enabled = false;
  EXPECT_EQ(session_signing_secret(config), "my-key");
  config.api_key = "";
  EXPECT_EQ(session_signing_secret(config), "");
}

TEST_F(SigningSecret, WithoutAKeyAPrivateRandomSecretIsKeptAndAPasswordChangeRevokes) {
  auto first = session_signing_secret(config);
  ASSERT_TRUE(fs::is_regular_file(secret_file()));
  struct stat st{};
  ASSERT_EQ(::stat(secret_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = base::read_file(secret_file());
  ASSERT_TRUE(stored);
  EXPECT_EQ(first, base::hmac_sha256_hex(std::string(base::ascii_trim(*stored)), config.auth.password_hash));
  EXPECT_NE(first, config.auth.password_hash);
  EXPECT_EQ(session_signing_secret(config), first);  // stable across calls and restarts
  config.auth.password_hash += "x";
  EXPECT_NE(session_signing_secret(config), first);
}

TEST_F(SigningSecret, AFileOthersCanReadOrALinkIsNotTrusted) {
  const std::string known(64, 'a');
  {
    std::ofstream out(secret_file());
    out << known << "\n";
  }
  ::chmod(secret_file().c_str(), 0644);
  auto secret = session_signing_secret(config);
  EXPECT_NE(secret, base::hmac_sha256_hex(known, config.auth.password_hash));
  fs::remove(secret_file());
  kestovan::test::TempDir elsewhere;
  {
    std::ofstream out(elsewhere.path() / "s");
    out << known << "\n";
  }
  ::chmod((elsewhere.path() / "s").c_str(), 0600);
  fs::create_symlink(elsewhere.path() / "s", secret_file());
  EXPECT_NE(session_signing_secret(config), base::hmac_sha256_hex(known, config.auth.password_hash));
}

}  // namespace
}  // namespace kestovan::api
