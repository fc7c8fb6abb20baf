#include "boot_extensions.hpp"

#include "kernel_log.hpp"
#include "kestovan/extensions/credential_vault.hpp"
#include "kestovan/extensions/integration.hpp"
#include "kestovan/runtime/mcp/mcp.hpp"

namespace kestovan::kernel {

namespace {

class InstalledIntegrations final : public IntegrationRegistry {
 public:
  explicit InstalledIntegrations(std::shared_ptr<extensions::IntegrationRegistry> registry)
      : registry_(std::move(registry)) {}
  std::expected<std::size_t, std::string> load_installed() override {
    auto n = registry_->load_installed();
    if (!n) return std::unexpected(n.error().to_string());
    return *n;
  }
  std::vector<types::McpServerConfigEntry> mcp_server_entries() const override {
    return registry_->mcp_server_entries();
  }

 private:
  std::shared_ptr<extensions::IntegrationRegistry> registry_;
};

class McpClientConnector final : public McpConnector {
 public:
  boost::asio::awaitable<std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string>> connect(
      types::McpServerConfigEntry entry, std::vector<std::string> credentials) override {
    auto config = runtime::mcp::McpServerConfig::from_entry(entry, std::move(credentials));
    auto conn = co_await runtime::mcp::McpClientConnection::connect(std::move(config));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return std::shared_ptr<runtime::tools::McpConnection>(std::move(*conn));
  }
};

}  // namespace

std::shared_ptr<McpConnector> make_mcp_client_connector() { return std::make_shared<McpClientConnector>(); }

std::shared_ptr<CredentialVault> open_credential_vault(const types::KernelConfig& cfg) {
  auto log = kernel_log();
  if (!cfg.vault.enabled) return nullptr;
  const std::filesystem::path path = cfg.vault.path ? *cfg.vault.path : cfg.home_dir / extensions::kVaultFileName;
  auto vault = std::make_shared<CredentialVault>(path);
  if (!vault->exists()) {
    auto key = types::process_env(std::string(extensions::kVaultKeyEnv));
    if (!key || key->empty()) return nullptr;
    auto made = vault->init(*key);
    if (!made) {
      log->warn("Credential vault could not be created: {}", made.error().to_string());
      return nullptr;
    }
    log->info("Created an empty credential vault path={}", path.string());
    return vault;
  }
  auto opened = extensions::unlock_vault(*vault);
  if (!opened) {
    log->warn("Credential vault stays locked: {}", opened.error().to_string());
    return nullptr;
  }
  log->info("Credential vault unlocked entries={}", vault->len());
  return vault;
}

std::shared_ptr<IntegrationRegistry> load_integration_registry(const types::KernelConfig& cfg) {
  auto log = kernel_log();
  auto registry = std::make_shared<extensions::IntegrationRegistry>(cfg.home_dir);
  const std::size_t templates = registry->load_bundled();
  if (auto n = registry->load_installed(); !n)
    log->warn("Failed to load installed integrations: {}", n.error().to_string());
  else
    log->info("Integrations: {} template(s), {} installed", templates, *n);
  return std::make_shared<InstalledIntegrations>(std::move(registry));
}

}  // namespace kestovan::kernel
