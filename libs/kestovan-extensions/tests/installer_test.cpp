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

TEST(Installer, ACustomServerJoinsTheCatalogueUnlessItsIdOrFieldsAreRefused) {
  test::TempDir home;
  test::EnvGuard no_token("MY_TOOL_TOKEN", std::nullopt);
  auto vault = std::make_shared<CredentialVault>(home / "vault.enc");
  ASSERT_TRUE(vault->init("k", {1, 64, 1}));
  CredentialResolver resolver(vault, {});
  IntegrationTemplate tpl;
  tpl.id = "my-tool";
  tpl.name = "My Tool";
  tpl.transport = {McpTransportTemplate::Kind::Stdio, "my-mcp", {"--stdio"}, {}};
  tpl.required_env = {{"MY_TOOL_TOKEN", "Token", "", std::nullopt, true}, {"MY_TOOL_MODE", "Mode", "", std::nullopt, false}};
  {
    IntegrationRegistry registry(home.path());
    registry.load_bundled();
    IntegrationTemplate reserved = tpl;
    reserved.id = "github";
    EXPECT_EQ(installer::install_custom_mcp(registry, resolver, reserved, {}, {}).error().to_string(),
              "Invalid integration id: id is reserved for a built-in integration");
    // An undeclared field refuses the install before anything is recorded.
    EXPECT_EQ(installer::install_custom_mcp(registry, resolver, tpl, {}, {{"OTHER", "x"}}).error().to_string(),
              "TOML parse error: Unknown field 'OTHER' for integration 'my-tool'");
    EXPECT_FALSE(registry.get_template("my-tool"));

    auto done = installer::install_custom_mcp(registry, resolver, tpl, {{"MY_TOOL_TOKEN", "tok-secret-77"}},
                                              {{"MY_TOOL_MODE", "fast"}});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->status, IntegrationStatus::Ready);
    EXPECT_EQ(done->message, "My Tool added. MCP tools will be available as mcp_my-tool_*.");
    EXPECT_EQ(vault->get("MY_TOOL_TOKEN"), "tok-secret-77");
    EXPECT_EQ(installer::install_custom_mcp(registry, resolver, tpl, {}, {}).error().to_string(),
              "Integration already installed: my-tool");
  }
  // The template and its install are in integrations.toml, the secret is not.
  const std::string file = base::read_file(home / "integrations.toml").value();
  EXPECT_EQ(file.find("tok-secret-77"), std::string::npos);
  IntegrationRegistry reread(home.path());
  reread.load_bundled();
  ASSERT_TRUE(reread.load_installed());
  ASSERT_TRUE(reread.get_template("my-tool"));
  EXPECT_EQ(reread.get_template("my-tool")->transport.command, "my-mcp");
  EXPECT_EQ(reread.get_installed("my-tool")->config.at("MY_TOOL_MODE"), "fast");
}

}  // namespace
}  // namespace kestovan::extensions
