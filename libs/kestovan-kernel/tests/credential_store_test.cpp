#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/credential_resolver.hpp"
#include "kestovan/kernel/kernel_services.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

// The vault as the resolver sees it; `fail_writes` stands for a vault file that cannot be
// rewritten.
class MemoryVault : public CredentialVault {
 public:
  explicit MemoryVault(std::map<std::string, std::string, std::less<>> values, bool unlocked = true)
      : CredentialVault({}), values_(std::move(values)), unlocked_(unlocked) {}
  bool is_unlocked() const override { return unlocked_; }
  std::optional<std::string> get(std::string_view name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set(std::string_view name, std::string value) override {
    if (!unlocked_) return std::unexpected(std::string(kVaultLockedError));
    if (fail_writes) return std::unexpected(std::string("Vault error: disk full"));
    values_.insert_or_assign(std::string(name), std::move(value));
    return {};
  }
  std::expected<void, std::string> remove(std::string_view name) override {
    if (!unlocked_) return std::unexpected(std::string(kVaultLockedError));
    auto it = values_.find(name);
    if (it == values_.end()) return {};
    if (fail_writes) return std::unexpected(std::string("Vault error: disk full"));
    values_.erase(it);
    return {};
  }
  bool holds(std::string_view name) const { return values_.contains(name); }
  bool fail_writes = false;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  bool unlocked_;
};

TEST(CredentialResolver, LayersAnswerInOrderAndBlankValuesCountOnlyForResolve) {
  test::EnvGuard env_only("CRED_ENV_ONLY", "from-env");
  test::EnvGuard env_shadowed("CRED_ALL", "env-value");
  test::EnvGuard env_blank_under("CRED_BLANK_VAULT", "env-under-blank");
  test::EnvGuard env_bad("CRED_NOT_UTF8", std::string("\xff\xfe"));
  test::EnvGuard env_locked("CRED_LOCKED", "env-under-locked");
  test::EnvGuard unset("CRED_NOWHERE", std::nullopt);
  auto vault = std::make_shared<MemoryVault>(
      std::map<std::string, std::string, std::less<>>{{"CRED_ALL", "vault-value"}, {"CRED_BLANK_VAULT", "  "}});
  CredentialResolver r(vault, {{"CRED_ALL", "dotenv-value"}, {"CRED_DOTENV", "from-dotenv"}});

  struct Case {
    const char* key;
    std::optional<std::string> value;
    std::optional<std::string_view> layer;
  };
  const Case cases[] = {
      {"CRED_ALL", "vault-value", "vault"},
      {"CRED_DOTENV", "from-dotenv", "dotenv"},
      {"CRED_ENV_ONLY", "from-env", "process_env"},
      // Resolve returns the first stored value, blank or not; the layer query skips it.
      {"CRED_BLANK_VAULT", "  ", "process_env"},
      {"CRED_NOT_UTF8", std::nullopt, std::nullopt},
      {"CRED_NOWHERE", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.resolve(c.key), c.value) << c.key;
    EXPECT_EQ(r.first_resolution_layer(c.key), c.layer) << c.key;
  }

  CredentialResolver locked(
      std::make_shared<MemoryVault>(std::map<std::string, std::string, std::less<>>{{"CRED_LOCKED", "hidden"}}, false),
      {});
  EXPECT_EQ(locked.resolve("CRED_LOCKED"), "env-under-locked");
  EXPECT_EQ(locked.first_resolution_layer("CRED_LOCKED"), "process_env");
}

TEST(CredentialResolver, DotenvFileKeepsAssignmentsOnly) {
  test::TempDir dir;
  {
    std::ofstream out(dir / ".env");
    out << "# provider keys\n"
           "\n"
           "OPENAI_API_KEY=sk-plain\n"
           "export QUOTED=\"with spaces\"\n"
           "  SPACED  =  padded  \n"
           "SINGLE='x=y'\n"
           "not an assignment\n"
           "=no-key\n"
           "EMPTY=\n";
  }
  const CredentialResolver::Dotenv want = {{"OPENAI_API_KEY", "sk-plain"},
                                           {"QUOTED", "with spaces"},
                                           {"SPACED", "padded"},
                                           {"SINGLE", "x=y"},
                                           {"EMPTY", ""}};
  EXPECT_EQ(CredentialResolver::read_dotenv(dir / ".env"), want);
  EXPECT_TRUE(CredentialResolver::read_dotenv(dir / "missing.env").empty());
}

class CredentialStore : public testing::KernelTest {};

TEST_F(CredentialStore, WithoutAVaultAStoreIsRefusedAndEveryLayerStaysAsItWas) {
  const auto config = base_config();
  write_dotenv(config, "CRED_FILE_KEY=from-file\n");
  set_env("CRED_FILE_KEY", "from-env");
  set_env("CRED_ENV_KEY", "env-secret");
  auto k = boot(config);
  ASSERT_TRUE(k);
  test::LogCapture log("kernel");

  EXPECT_EQ(k->resolve_credential("CRED_FILE_KEY"), "from-file");  // boot read the data home's .env
  EXPECT_EQ(k->credential_first_layer("CRED_FILE_KEY"), "dotenv");

  auto stored = k->store_credential("CRED_FILE_KEY", "new-secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kNoVaultError);
  EXPECT_EQ(k->resolve_credential("CRED_FILE_KEY"), "from-file");
  EXPECT_TRUE(log.has("debug Vault store skipped for CRED_FILE_KEY: Vault error: No vault configured"));

  // Removing drops the dotenv value even without a vault; the environment's stays.
  EXPECT_TRUE(k->remove_credential("CRED_FILE_KEY"));
  EXPECT_EQ(k->resolve_credential("CRED_FILE_KEY"), "from-env");
  EXPECT_TRUE(k->remove_credential("CRED_ENV_KEY"));
  EXPECT_EQ(k->credential_first_layer("CRED_ENV_KEY"), "process_env");
  EXPECT_EQ(k->resolve_credential("CRED_ENV_KEY"), "env-secret");
  EXPECT_EQ(log.text().find("new-secret"), std::string::npos);
  EXPECT_EQ(log.text().find("env-secret"), std::string::npos);
}

TEST_F(CredentialStore, TheVaultTakesStoresAndRemovesAndReportsWhatItCouldNotDo) {
  const auto config = base_config();
  write_dotenv(config, "CRED_BOTH=dotenv-copy\n");
  set_env("CRED_BOTH", std::nullopt);
  set_env("CRED_NEW", std::nullopt);
  auto k = boot(config);
  ASSERT_TRUE(k);
  auto vault = std::make_shared<MemoryVault>(std::map<std::string, std::string, std::less<>>{{"CRED_BOTH", "vaulted"}});
  k->set_credential_vault(vault);
  test::LogCapture log("kernel");

  ASSERT_TRUE(k->store_credential("CRED_NEW", "fresh"));
  EXPECT_EQ(k->resolve_credential("CRED_NEW"), "fresh");
  EXPECT_EQ(k->credential_first_layer("CRED_NEW"), "vault");

  EXPECT_EQ(k->resolve_credential("CRED_BOTH"), "vaulted");
  ASSERT_TRUE(k->remove_credential("CRED_BOTH"));
  EXPECT_FALSE(vault->holds("CRED_BOTH"));
  EXPECT_EQ(k->resolve_credential("CRED_BOTH"), std::nullopt);  // gone from the dotenv values too

  // A vault that cannot write keeps the value, and the caller hears of it.
  vault->fail_writes = true;
  auto stored = k->store_credential("CRED_OTHER", "unsaved");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Vault error: disk full");
  auto removed = k->remove_credential("CRED_NEW");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(vault->holds("CRED_NEW"));
  EXPECT_TRUE(log.has("debug Vault remove skipped for CRED_NEW: Vault error: disk full"));

  k->set_credential_vault(std::make_shared<MemoryVault>(std::map<std::string, std::string, std::less<>>{}, false));
  stored = k->store_credential("CRED_NEW", "x");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kVaultLockedError);
  EXPECT_EQ(log.text().find("fresh"), std::string::npos);
  EXPECT_EQ(log.text().find("unsaved"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::kernel
