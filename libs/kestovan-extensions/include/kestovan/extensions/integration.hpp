#pragma once
// Integration templates (the catalogue of MCP servers one can install), installed
// integrations, and the registry that keeps both in `integrations.toml` of the data home.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/time.hpp"
#include "kestovan/extensions/error.hpp"
#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::extensions {

inline constexpr std::string_view kIntegrationsFile = "integrations.toml";

// How an integration's MCP server is reached: a child process, or a URL.
struct McpTransportTemplate {
  enum class Kind : std::uint8_t { Stdio, Sse, Http };
  Kind kind = Kind::Stdio;
  std::string command;            // stdio
  std::vector<std::string> args;  // stdio
  std::string url;                // sse, http
  friend bool operator==(const McpTransportTemplate&, const McpTransportTemplate&) = default;
};

// A variable the server needs; secret ones are kept in the vault, plain ones in the settings.
struct RequiredEnvVar {
  std::string name;
  std::string label;
  std::string help;
  std::optional<std::string> get_url;
  bool is_secret = true;
  friend bool operator==(const RequiredEnvVar&, const RequiredEnvVar&) = default;
};

struct IntegrationTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string category = "devtools";  // devtools, productivity, communication, data, cloud, ai
  std::string icon;
  std::vector<std::string> tags;
  McpTransportTemplate transport;
  std::vector<RequiredEnvVar> required_env;
  std::string setup_instructions;
  std::vector<std::string> headers;
  std::optional<std::uint64_t> timeout_secs;
  std::uint64_t health_check_interval_secs = 60;
  std::uint32_t unhealthy_threshold = 3;
  friend bool operator==(const IntegrationTemplate&, const IntegrationTemplate&) = default;
};

struct InstalledIntegration {
  std::string id;
  base::Timestamp installed_at;
  bool enabled = true;
  std::optional<std::string> oauth_provider;
  std::map<std::string, std::string> config;  // plain settings; secrets never stand here
  friend bool operator==(const InstalledIntegration&, const InstalledIntegration&) = default;
};

// The display form of a category ("Dev Tools", ..., "AI & Search"); the value itself otherwise.
std::string_view category_display(std::string_view category);

// The built-in catalogue; every template pins its package version.
const std::vector<IntegrationTemplate>& bundled_templates();
bool is_bundled_id(std::string_view id);

class IntegrationRegistry {
 public:
  explicit IntegrationRegistry(std::filesystem::path home_dir);

  const std::filesystem::path& file_path() const { return file_; }
  // Adds the built-in templates; their number.
  std::size_t load_bundled();
  // Reads `integrations.toml` again (installed records and custom templates): the number
  // installed. A missing file is none installed; an unreadable one leaves the registry as it
  // was.
  std::expected<std::size_t, ExtensionError> load_installed();

  std::vector<IntegrationTemplate> list_templates() const;  // by id
  std::optional<IntegrationTemplate> get_template(std::string_view id) const;
  std::vector<InstalledIntegration> list_installed() const;  // by id
  std::optional<InstalledIntegration> get_installed(std::string_view id) const;
  bool is_installed(std::string_view id) const;

  // Records the install and saves; "Integration already installed: {}" when it is, and
  // "Integration not found: {}" without a template of that id.
  std::expected<void, ExtensionError> install(InstalledIntegration record);
  // A custom template (dashboard-defined server); replaces one of the same id.
  std::expected<void, ExtensionError> add_custom_template(IntegrationTemplate tpl);
  // Drops the record (and a custom template of that id) and saves.
  std::expected<void, ExtensionError> uninstall(std::string_view id);
  std::expected<void, ExtensionError> set_enabled(std::string_view id, bool enabled);

  // One server entry per enabled installed integration with a template, named by its id.
  std::vector<types::McpServerConfigEntry> mcp_server_entries() const;

 private:
  std::expected<void, ExtensionError> save_locked() const;

  std::filesystem::path file_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, IntegrationTemplate, std::less<>> templates_;
  std::map<std::string, IntegrationTemplate, std::less<>> custom_;
  std::map<std::string, InstalledIntegration, std::less<>> installed_;
};

}  // namespace kestovan::extensions
