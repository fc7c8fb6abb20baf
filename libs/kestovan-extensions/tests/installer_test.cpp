#include "kestovan/extensions/installer.hpp"

#include <gtest/gtest.h>

#include "kestovan/base/file.hpp"
#include "kestovan/extensions/credential_vault.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::extensions {
namespace {

TEST(Installer, SecretsGoToTheVaultAndNeverToTheFile) {
  test::TempDir home;
  test::EnvGuard no_token("GITHUB_PERSONAL_ACCESS_TOKEN", std::nullopt);
  IntegrationRegistry registry(home.path());
  registry.load_bundled();
  auto vault = std::make_shared<CredentialVault>(home / "vault.enc");
  ASSERT_TRUE(vault->init("k", {1, 64, 1}));
  CredentialResolver resolver(vault, {});

  auto done = installer::install_integration(registry, resolver, "github",
                                             {{"GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_supersecret123"}}, {});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->status, IntegrationStatus::Ready);
  EXPECT_EQ(done->message, "GitHub added. MCP tools will be available as mcp_github_*.");
  EXPECT_EQ(vault->get("GITHUB_PERSONAL_ACCESS_TOKEN"), "ghp_supersecret123");
  EXPECT_EQ(base::read_file(registry.file_path()).value().find("ghp_supersecret123"), std::string::npos);
  EXPECT_EQ(installer::install_integration(registry, resolver, "github", {}, {}).error().to_string(),
            "Integration already installed: github");
  EXPECT_EQ(installer::install_integration(registry, resolver, "nope", {}, {}).error().to_string(),
            "Integration not found: nope");
  EXPECT_EQ(installer::install_integration(registry, resolver, "memory", {{"EXTRA", "x"}}, {}).error().to_string(),
            "TOML parse error: Unknown field 'EXTRA' for integration 'memory'");
  EXPECT_FALSE(registry.is_installed("memory"));

  // Without a vault the secret has nowhere safe to go: the install says what is missing.
  IntegrationRegistry other(home / "other");
  other.load_bundled();
  CredentialResolver bare(nullptr, {});
  auto needs = installer::install_integration(other, bare, "brave-search", {{"BRAVE_API_KEY", "k"}}, {});
  ASSERT_TRUE(needs);
  EXPECT_EQ(needs->status, IntegrationStatus::Setup);
  EXPECT_EQ(needs->message, "Brave Search installed but needs credentials: BRAVE_API_KEY");
}

}  // namespace
}  // namespace kestovan::extensions
