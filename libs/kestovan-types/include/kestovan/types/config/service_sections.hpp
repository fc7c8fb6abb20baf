#pragma once
// Sections of config.toml that configure the kernel's services: the main database, the
// peer network, model clients, MCP servers, fallbacks, integrations, vault, dashboard,
// login, pairing, budgets, auto-reply, webhook triggers, telemetry, the skills workspace
// and hot reload. Credential fields ending in `_env` hold variable names, never secrets.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/types/config/path_codec.hpp"

namespace kestovan::types {

std::string default_memory_shard_mode();  // "single"

struct MemoryConfig {
  std::optional<std::filesystem::path> sqlite_path;
  std::string embedding_model = "all-MiniLM-L6-v2";
  std::uint64_t consolidation_threshold = 10000;
  float decay_rate = 0.1f;
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_api_key_env;
  std::uint64_t consolidation_interval_hours = 24;
  std::string backend = "sqlite";
  std::optional<std::string> http_url;
  std::optional<std::string> http_token_env;
  std::uint64_t max_connections = 16;
  std::uint64_t acquire_timeout_ms = 30000;
  std::uint64_t busy_timeout_ms = 5000;
  std::string shard_mode = default_memory_shard_mode();

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
  static constexpr std::string_view record_name = "MemoryConfig";
  static constexpr auto fields = base::record_fields(
      base::field("sqlite_path", &MemoryConfig::sqlite_path),
      base::field("embedding_model", &MemoryConfig::embedding_model),
      base::field("consolidation_threshold", &MemoryConfig::consolidation_threshold),
      base::field("decay_rate", &MemoryConfig::decay_rate),
      base::field("embedding_provider", &MemoryConfig::embedding_provider),
      base::field("embedding_api_key_env", &MemoryConfig::embedding_api_key_env),
      base::field("consolidation_interval_hours", &MemoryConfig::consolidation_interval_hours),
      base::field("backend", &MemoryConfig::backend), base::field("http_url", &MemoryConfig::http_url),
      base::field("http_token_env", &MemoryConfig::http_token_env),
      base::field("max_connections", &MemoryConfig::max_connections),
      base::field("acquire_timeout_ms", &MemoryConfig::acquire_timeout_ms),
      base::field("busy_timeout_ms", &MemoryConfig::busy_timeout_ms),
      base::field("shard_mode", &MemoryConfig::shard_mode));
};

struct NetworkConfig {
  std::vector<std::string> listen_addresses = {"/ip4/0.0.0.0/tcp/0"};
  std::vector<std::string> bootstrap_peers;
  bool mdns_enabled = true;
  std::uint32_t max_peers = 50;
  std::string shared_secret;  // the peer network's secret itself, never logged

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
  static constexpr std::string_view record_name = "NetworkConfig";
  static constexpr auto fields = base::record_fields(base::field("listen_addresses", &NetworkConfig::listen_addresses),
                                                     base::field("bootstrap_peers", &NetworkConfig::bootstrap_peers),
                                                     base::field("mdns_enabled", &NetworkConfig::mdns_enabled),
                                                     base::field("max_peers", &NetworkConfig::max_peers),
                                                     base::field("shared_secret", &NetworkConfig::shared_secret));
};

struct LlmConfig {
  std::string driver_isolation = "shared";
  std::uint64_t client_timeout_ms = 120000;
  std::uint64_t connect_timeout_ms = 10000;
  std::uint64_t max_cached_drivers = 64;

  // Brings the values into their working ranges; idempotent.
  void clamp_bounds();
  // Drivers are neither cached nor shared in isolated mode.
  bool is_isolated_mode() const;

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
  static constexpr std::string_view record_name = "LlmConfig";
  static constexpr auto fields = base::record_fields(base::field("driver_isolation", &LlmConfig::driver_isolation),
                                                     base::field("client_timeout_ms", &LlmConfig::client_timeout_ms),
                                                     base::field("connect_timeout_ms", &LlmConfig::connect_timeout_ms),
                                                     base::field("max_cached_drivers", &LlmConfig::max_cached_drivers));
};

struct DefaultModelConfig {
  std::string provider = "openrouter";
  std::string model = "nvidia/nemotron-3-super-120b-a12b:free";
  std::string api_key_env = "OPENROUTER_API_KEY";
  std::optional<std::string> base_url;

  friend bool operator==(const DefaultModelConfig&, const DefaultModelConfig&) = default;
  static constexpr std::string_view record_name = "DefaultModelConfig";
  static constexpr auto fields = base::record_fields(base::field("provider", &DefaultModelConfig::provider),
                                                     base::field("model", &DefaultModelConfig::model),
                                                     base::field("api_key_env", &DefaultModelConfig::api_key_env),
                                                     base::field("base_url", &DefaultModelConfig::base_url));
};

struct ExternalAgent {
  std::string name;
  std::string url;

  friend bool operator==(const ExternalAgent&, const ExternalAgent&) = default;
  static constexpr std::string_view record_name = "ExternalAgent";
  static constexpr auto fields = base::record_fields(base::field("name", &ExternalAgent::name).required(),
                                                     base::field("url", &ExternalAgent::url).required());
};

struct A2aConfig {
  bool enabled = false;
  std::string listen_path = "/a2a";
  std::vector<ExternalAgent> external_agents;

  friend bool operator==(const A2aConfig&, const A2aConfig&) = default;
  static constexpr std::string_view record_name = "A2aConfig";
  static constexpr auto fields = base::record_fields(base::field("enabled", &A2aConfig::enabled),
                                                     base::field("listen_path", &A2aConfig::listen_path),
                                                     base::field("external_agents", &A2aConfig::external_agents));
};

// How an MCP server is reached; a table tagged by its "type" key.
struct McpStdioTransport {
  std::string command;
  std::vector<std::string> args;

  friend bool operator==(const McpStdioTransport&, const McpStdioTransport&) = default;
  static constexpr std::string_view record_name = "Stdio";
  static constexpr auto fields = base::record_fields(base::field("command", &McpStdioTransport::command).required(),
                                                     base::field("args", &McpStdioTransport::args));
};

struct McpSseTransport {
  std::string url;

  friend bool operator==(const McpSseTransport&, const McpSseTransport&) = default;
  static constexpr std::string_view record_name = "Sse";
  static constexpr auto fields = base::record_fields(base::field("url", &McpSseTransport::url).required());
};

struct McpHttpTransport {
  std::string url;

  friend bool operator==(const McpHttpTransport&, const McpHttpTransport&) = default;
  static constexpr std::string_view record_name = "Http";
  static constexpr auto fields = base::record_fields(base::field("url", &McpHttpTransport::url).required());
};

using McpTransportEntry = std::variant<McpStdioTransport, McpSseTransport, McpHttpTransport>;

// A table whose "type" member picks the transport; the other members are its fields.
inline constexpr auto kMcpTransportForm = base::internally_tagged<McpTransportEntry>("type", "stdio", "sse", "http")
                                              .named("McpTransportEntry")
                                              .tag_errors_name_key();

enum class ReloadMode : std::uint8_t { Off, Restart, Hot, Hybrid };

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::ReloadMode> {
  using E = types::ReloadMode;
  static constexpr std::array<EnumName<E>, 4> names = {{
      {E::Off, "off"},
      {E::Restart, "restart"},
      {E::Hot, "hot"},
      {E::Hybrid, "hybrid"},
  }};
};

template <>
struct Codec<types::McpTransportEntry> {
  static DecodeStatus read(const Value& v, types::McpTransportEntry& out);
  static Value write(const types::McpTransportEntry& t, const WriteCtx& ctx);
};

}  // namespace kestovan::base

namespace kestovan::types {

struct McpServerConfigEntry {
  std::string name;
  McpTransportEntry transport;
  std::uint64_t timeout_secs = 30;
  std::vector<std::string> env;                   // names of variables the server needs
  std::map<std::string, std::string> config_env;  // values for names of `env`
  std::vector<std::string> headers;               // "Name: value" lines
  std::uint64_t max_tool_response_bytes = 4194304;
  std::uint64_t max_idle_secs = 0;
  std::uint64_t max_server_lifetime_secs = 0;

  friend bool operator==(const McpServerConfigEntry&, const McpServerConfigEntry&) = default;
  static constexpr std::string_view record_name = "McpServerConfigEntry";
  static constexpr auto fields = base::record_fields(
      base::field("name", &McpServerConfigEntry::name).required(),
      base::field("transport", &McpServerConfigEntry::transport).required(),
      base::field("timeout_secs", &McpServerConfigEntry::timeout_secs), base::field("env", &McpServerConfigEntry::env),
      base::field("config_env", &McpServerConfigEntry::config_env),
      base::field("headers", &McpServerConfigEntry::headers),
      base::field("max_tool_response_bytes", &McpServerConfigEntry::max_tool_response_bytes),
      base::field("max_idle_secs", &McpServerConfigEntry::max_idle_secs),
      base::field("max_server_lifetime_secs", &McpServerConfigEntry::max_server_lifetime_secs));
};

struct FallbackProviderConfig {
  std::string provider;
  std::string model;
  std::string api_key_env;
  std::optional<std::string> base_url;

  friend bool operator==(const FallbackProviderConfig&, const FallbackProviderConfig&) = default;
  static constexpr std::string_view record_name = "FallbackProviderConfig";
  static constexpr auto fields =
      base::record_fields(base::field("provider", &FallbackProviderConfig::provider).required(),
                          base::field("model", &FallbackProviderConfig::model).required(),
                          base::field("api_key_env", &FallbackProviderConfig::api_key_env),
                          base::field("base_url", &FallbackProviderConfig::base_url));
};

struct ExtensionsConfig {
  bool auto_reconnect = true;
  std::uint32_t reconnect_max_attempts = 10;
  std::uint64_t reconnect_max_backoff_secs = 300;
  std::uint64_t health_check_interval_secs = 60;

  friend bool operator==(const ExtensionsConfig&, const ExtensionsConfig&) = default;
  static constexpr std::string_view record_name = "ExtensionsConfig";
  static constexpr auto fields =
      base::record_fields(base::field("auto_reconnect", &ExtensionsConfig::auto_reconnect),
                          base::field("reconnect_max_attempts", &ExtensionsConfig::reconnect_max_attempts),
                          base::field("reconnect_max_backoff_secs", &ExtensionsConfig::reconnect_max_backoff_secs),
                          base::field("health_check_interval_secs", &ExtensionsConfig::health_check_interval_secs));
};

struct VaultConfig {
  bool enabled = true;
  std::optional<std::filesystem::path> path;

  friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
  static constexpr std::string_view record_name = "VaultConfig";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &VaultConfig::enabled), base::field("path", &VaultConfig::path));
};

struct DashboardConfig {
  std::vector<std::string> home_editable_globs;
  bool home_edit_backup = true;
  std::uint64_t home_edit_max_bytes = 524288;

  friend bool operator==(const DashboardConfig&, const DashboardConfig&) = default;
  static constexpr std::string_view record_name = "DashboardConfig";
  static constexpr auto fields =
      base::record_fields(base::field("home_editable_globs", &DashboardConfig::home_editable_globs),
                          base::field("home_edit_backup", &DashboardConfig::home_edit_backup),
                          base::field("home_edit_max_bytes", &DashboardConfig::home_edit_max_bytes));
};

struct AuthConfig {
  bool enabled = false;
  std::string username = "admin";
  std::string password_hash;  // Argon2id hash, never the password
  std::uint64_t session_ttl_hours = 168;

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
  static constexpr std::string_view record_name = "AuthConfig";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &AuthConfig::enabled), base::field("username", &AuthConfig::username),
                          base::field("password_hash", &AuthConfig::password_hash),
                          base::field("session_ttl_hours", &AuthConfig::session_ttl_hours));
};

struct PairingConfig {
  bool enabled = false;
  std::uint64_t max_devices = 10;
  std::uint64_t token_expiry_secs = 300;
  std::string push_provider = "none";
  std::optional<std::string> ntfy_url;
  std::optional<std::string> ntfy_topic;

  friend bool operator==(const PairingConfig&, const PairingConfig&) = default;
  static constexpr std::string_view record_name = "PairingConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &PairingConfig::enabled), base::field("max_devices", &PairingConfig::max_devices),
      base::field("token_expiry_secs", &PairingConfig::token_expiry_secs),
      base::field("push_provider", &PairingConfig::push_provider), base::field("ntfy_url", &PairingConfig::ntfy_url),
      base::field("ntfy_topic", &PairingConfig::ntfy_topic));
};

struct BudgetConfig {
  double max_hourly_usd = 0.0;
  double max_daily_usd = 0.0;
  double max_monthly_usd = 0.0;
  double alert_threshold = 0.8;
  std::uint64_t default_max_llm_tokens_per_hour = 0;

  friend bool operator==(const BudgetConfig&, const BudgetConfig&) = default;
  static constexpr std::string_view record_name = "BudgetConfig";
  static constexpr auto fields = base::record_fields(
      base::field("max_hourly_usd", &BudgetConfig::max_hourly_usd),
      base::field("max_daily_usd", &BudgetConfig::max_daily_usd),
      base::field("max_monthly_usd", &BudgetConfig::max_monthly_usd),
      base::field("alert_threshold", &BudgetConfig::alert_threshold),
      base::field("default_max_llm_tokens_per_hour", &BudgetConfig::default_max_llm_tokens_per_hour));
};

struct AutoReplyConfig {
  bool enabled = false;
  std::uint64_t max_concurrent = 3;
  std::uint64_t timeout_secs = 120;
  std::vector<std::string> suppress_patterns = {"/stop", "/pause"};

  friend bool operator==(const AutoReplyConfig&, const AutoReplyConfig&) = default;
  static constexpr std::string_view record_name = "AutoReplyConfig";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &AutoReplyConfig::enabled),
                          base::field("max_concurrent", &AutoReplyConfig::max_concurrent),
                          base::field("timeout_secs", &AutoReplyConfig::timeout_secs),
                          base::field("suppress_patterns", &AutoReplyConfig::suppress_patterns));
};

struct WebhookTriggerConfig {
  bool enabled = false;
  std::string token_env = "DUSKWELL_WEBHOOK_TOKEN";
  std::uint64_t max_payload_bytes = 65536;
  std::uint32_t rate_limit_per_minute = 30;

  friend bool operator==(const WebhookTriggerConfig&, const WebhookTriggerConfig&) = default;
  static constexpr std::string_view record_name = "WebhookTriggerConfig";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &WebhookTriggerConfig::enabled),
                          base::field("token_env", &WebhookTriggerConfig::token_env),
                          base::field("max_payload_bytes", &WebhookTriggerConfig::max_payload_bytes),
                          base::field("rate_limit_per_minute", &WebhookTriggerConfig::rate_limit_per_minute));
};

struct ConversationTelemetryConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> database_path;
  std::uint64_t max_event_payload_bytes = 262144;
  bool redact_message_bodies = false;

  friend bool operator==(const ConversationTelemetryConfig&, const ConversationTelemetryConfig&) = default;
  static constexpr std::string_view record_name = "ConversationTelemetryConfig";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &ConversationTelemetryConfig::enabled),
                          base::field("database_path", &ConversationTelemetryConfig::database_path),
                          base::field("max_event_payload_bytes", &ConversationTelemetryConfig::max_event_payload_bytes),
                          base::field("redact_message_bodies", &ConversationTelemetryConfig::redact_message_bodies));
};

struct MarrowixWorkspaceConfig {
  bool enabled = true;
  std::optional<std::filesystem::path> workspace_path;
  bool run_export_on_startup = true;
  bool show_pending_in_tray = true;

  friend bool operator==(const MarrowixWorkspaceConfig&, const MarrowixWorkspaceConfig&) = default;
  static constexpr std::string_view record_name = "MarrowixWorkspaceConfig";
  static constexpr auto fields = base::record_fields(
      base::field("enabled", &MarrowixWorkspaceConfig::enabled),
      base::field("workspace_path", &MarrowixWorkspaceConfig::workspace_path).alias("skills_workspace_path"),
      base::field("run_export_on_startup", &MarrowixWorkspaceConfig::run_export_on_startup),
      base::field("show_pending_in_tray", &MarrowixWorkspaceConfig::show_pending_in_tray));
};

struct ReloadConfig {
  ReloadMode mode = ReloadMode::Hybrid;
  std::uint64_t debounce_ms = 500;

  friend bool operator==(const ReloadConfig&, const ReloadConfig&) = default;
  static constexpr std::string_view record_name = "ReloadConfig";
  static constexpr auto fields = base::record_fields(base::field("mode", &ReloadConfig::mode),
                                                     base::field("debounce_ms", &ReloadConfig::debounce_ms));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in service_sections.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::MemoryConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::NetworkConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::LlmConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::DefaultModelConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::A2aConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::McpStdioTransport);
KESTOVAN_EXTERN_RECORD(kestovan::types::McpSseTransport);
KESTOVAN_EXTERN_RECORD(kestovan::types::McpHttpTransport);
KESTOVAN_EXTERN_RECORD(kestovan::types::McpServerConfigEntry);
KESTOVAN_EXTERN_RECORD(kestovan::types::FallbackProviderConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::ExtensionsConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::AuthConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::PairingConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::BudgetConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::AutoReplyConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::WebhookTriggerConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::ConversationTelemetryConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::MarrowixWorkspaceConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::ReloadConfig);
