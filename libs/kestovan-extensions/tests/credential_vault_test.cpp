#include "kestovan/extensions/credential_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "kestovan/base/file.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::extensions {
namespace {

namespace fs = std::filesystem;

// Cheap parameters: the tests check the format, not the cost.
constexpr VaultKdfParams kFast{1, 64, 1};
constexpr std::string_view kSecret = "sk-live-7f3a9c1e55d04b2a";

std::string bytes_of(const fs::path& p) { return base::read_file(p).value(); }

TEST(CredentialVault, RoundTripsThroughTheFileAndHidesTheSecret) {
  test::TempDir dir;
  const fs::path path = dir / "vault.enc";
  {
    CredentialVault v(path);
    ASSERT_TRUE(v.init("master-pass", kFast));
    ASSERT_TRUE(v.set("OPENAI_API_KEY", std::string(kSecret)));
    ASSERT_TRUE(v.set("PLAIN", "x"));
    ASSERT_TRUE(v.remove("PLAIN"));
    ASSERT_TRUE(v.remove("NEVER_THERE"));
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(base::tmp_sibling(path)));
  const std::string raw = bytes_of(path);
  EXPECT_EQ(raw.find(kSecret), std::string::npos);
  EXPECT_EQ(raw.find("OPENAI_API_KEY"), std::string::npos);

  CredentialVault again(path);
  EXPECT_FALSE(again.is_unlocked());
  EXPECT_EQ(again.get("OPENAI_API_KEY"), std::nullopt);
  ASSERT_TRUE(again.unlock("master-pass"));
  EXPECT_EQ(again.get("OPENAI_API_KEY"), std::string(kSecret));
  EXPECT_EQ(again.list_keys(), std::vector<std::string>{"OPENAI_API_KEY"});
  again.lock();
  EXPECT_EQ(again.set("K", "v").error(), kVaultLockedError);
  EXPECT_EQ(again.remove("K").error(), kVaultLockedError);
}

TEST(CredentialVault, EveryWriteHasAFreshNonceAndTheParametersStandInTheFile) {
  test::TempDir dir;
  CredentialVault v(dir / "vault.enc");
  ASSERT_TRUE(v.init("k", {2, 128, 1}));
  ASSERT_TRUE(v.set("A", "1"));
  const std::string first = bytes_of(v.path());
  ASSERT_TRUE(v.set("A", "1"));
  const std::string second = bytes_of(v.path());
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(first.substr(0, 37), second.substr(0, 37));  // magic, version, parameters, salt
  EXPECT_NE(first.substr(37, 12), second.substr(37, 12));
  // Another vault gets another salt.
  CredentialVault other(dir / "other.enc");
  ASSERT_TRUE(other.init("k", {2, 128, 1}));
  EXPECT_NE(bytes_of(other.path()).substr(21, 16), first.substr(21, 16));
}

TEST(CredentialVault, AWrongKeyOrAnyChangedByteIsRefusedAndChangesNothing) {
  test::TempDir dir;
  const fs::path path = dir / "vault.enc";
  {
    CredentialVault v(path);
    ASSERT_TRUE(v.init("right", kFast));
    ASSERT_TRUE(v.set("TOKEN", "t0k3n"));
  }
  const std::string good = bytes_of(path);
  CredentialVault v(path);
  auto wrong = v.unlock("wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ExtensionError::Kind::Vault);
  EXPECT_FALSE(v.is_unlocked());
  EXPECT_EQ(bytes_of(path), good);

  // Every byte: the header (magic, parameters, salt, nonce) is authenticated with the body.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    ASSERT_TRUE(base::write_file_atomic(path, bad));
    CredentialVault t(path);
    EXPECT_FALSE(t.unlock("right")) << "byte " << i;
    EXPECT_FALSE(t.is_unlocked());
  }
  ASSERT_TRUE(base::write_file_atomic(path, good.substr(0, good.size() - 1)));
  EXPECT_FALSE(CredentialVault(path).unlock("right"));

  // An unlocked vault keeps its entries when a later unlock is refused.
  ASSERT_TRUE(base::write_file_atomic(path, good));
  ASSERT_TRUE(v.unlock("right"));
  EXPECT_FALSE(v.unlock("wrong"));
  EXPECT_EQ(v.get("TOKEN"), "t0k3n");
}

TEST(CredentialVault, AFailedWriteKeepsTheOldEntriesAndTheOldFile) {
  test::TempDir dir;
  CredentialVault v(dir / "vault.enc");
  ASSERT_TRUE(v.init("k", kFast));
  ASSERT_TRUE(v.set("A", "1"));
  const std::string before = bytes_of(v.path());
  fs::create_directory(base::tmp_sibling(v.path()));  // the temporary file cannot be made
  auto failed = v.set("B", "2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Vault error: ")) << failed.error();
  EXPECT_EQ(v.get("B"), std::nullopt);
  EXPECT_FALSE(v.remove("A"));
  EXPECT_EQ(v.get("A"), "1");
  EXPECT_EQ(bytes_of(v.path()), before);
}

TEST(CredentialVault, InitRefusesToOverwriteAndBadParametersAreRefused) {
  test::TempDir dir;
  CredentialVault v(dir / "vault.enc");
  ASSERT_TRUE(v.init("k", kFast));
  CredentialVault again(dir / "vault.enc");
  EXPECT_FALSE(again.init("other", kFast));
  EXPECT_FALSE(CredentialVault(dir / "x.enc").init("k", {0, 64, 1}));
  EXPECT_FALSE(CredentialVault(dir / "y.enc").init("", kFast));
}

TEST(CredentialVault, AKilledWriterLeavesTheOldOrTheNewVault) {
  test::TempDir dir;
  const fs::path path = dir / "vault.enc";
  {
    CredentialVault v(path);
    ASSERT_TRUE(v.init("k", kFast));
    ASSERT_TRUE(v.set("N", "0"));
  }
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      CredentialVault w(path);
      if (!w.unlock("k")) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      for (int i = 0;; ++i) (void)w.set("N", std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'p'));
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(2000 + round * 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    CredentialVault r(path);
    ASSERT_TRUE(r.unlock("k")) << "round " << round;
    EXPECT_TRUE(r.get("N").has_value());
  }
}

TEST(Keyring, OpensOnItsMachineOnlyAndUnlocksTheVault) {
  test::TempDir dir;
  const fs::path keyring = dir / ".keyring";
  auto master = create_keyring(keyring, "machine-a");
  ASSERT_TRUE(master);
  struct stat st{};
  ASSERT_EQ(::stat(keyring.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bytes_of(keyring).find(*master), std::string::npos);
  EXPECT_EQ(read_keyring(keyring, "machine-a").value(), *master);
  EXPECT_FALSE(read_keyring(keyring, "machine-b"));
  EXPECT_FALSE(create_keyring(keyring, "machine-a"));

  test::EnvGuard no_key(std::string(kVaultKeyEnv), std::nullopt);
  CredentialVault v(dir / "vault.enc");
  ASSERT_TRUE(v.init(*master, kFast));
  ASSERT_TRUE(v.set("A", "1"));
  if (auto id = read_machine_id()) {
    // Written for another machine: the keyring of this data home does not open here.
    fs::remove(keyring);
    ASSERT_TRUE(create_keyring(keyring, *id + "-elsewhere"));
    CredentialVault other(dir / "vault.enc");
    EXPECT_FALSE(unlock_vault(other));
    EXPECT_FALSE(other.is_unlocked());
  }
  test::EnvGuard key(std::string(kVaultKeyEnv), *master);
  CredentialVault by_env(dir / "vault.enc");
  ASSERT_TRUE(unlock_vault(by_env));
  EXPECT_EQ(by_env.get("A"), "1");
}

}  // namespace
}  // namespace kestovan::extensions
