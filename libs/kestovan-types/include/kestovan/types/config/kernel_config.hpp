#pragma once
// KernelConfig: the root record of config.toml, one field per top-level key. It is only
// read (from the merged TOML table the loader builds), never written back whole.
// Credentials are named by variable (`_env` fields); the exceptions are `api_key`,
// `network.shared_secret`, MCP `config_env` values and `auth.password_hash`.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/approval.hpp"
#include "kestovan/types/config/channels.hpp"
#include "kestovan/types/config/exec_policy.hpp"
#include "kestovan/types/config/path_codec.hpp"
#include "kestovan/types/config/security_guards.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/config/speech_terminal.hpp"
#include "kestovan/types/config/web_sections.hpp"
#include "kestovan/types/media.hpp"
#include "kestovan/types/runtime_limits.hpp"

namespace kestovan::types {

enum class KernelMode : std::uint8_t { Stable, Default, Dev };

// "Stable", "Default", "Dev".
std::string_view display_name(KernelMode m);

std::string default_language();        // "en"
std::string default_efficient_mode();  // "off"

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::KernelMode> {
  using E = types::KernelMode;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Stable, "stable"},
      {E::Default, "default"},
      {E::Dev, "dev"},
  }};
};

}  // namespace kestovan::base

namespace kestovan::types {

// A known user of the API and the chat channels.
struct UserConfig {
  std::string name;
  std::string role = "user";
  std::map<std::string, std::string> channel_bindings;  // channel -> the user's id there
  std::optional<std::string> api_key_hash;

  friend bool operator==(const UserConfig&, const UserConfig&) = default;
  static constexpr std::string_view record_name = "UserConfig";
  static constexpr auto fields =
      base::record_fields(base::field("name", &UserConfig::name).required(), base::field("role", &UserConfig::role),
                          base::field("channel_bindings", &UserConfig::channel_bindings),
                          base::field("api_key_hash", &UserConfig::api_key_hash));
};

// One named API key of a provider; the key itself stays in the variable.
struct AuthProfile {
  std::string name;
  std::string api_key_env;
  std::uint32_t priority = 0;

  friend bool operator==(const AuthProfile&, const AuthProfile&) = default;
  static constexpr std::string_view record_name = "AuthProfile";
  static constexpr auto fields = base::record_fields(base::field("name", &AuthProfile::name).required(),
                                                     base::field("api_key_env", &AuthProfile::api_key_env).required(),
                                                     base::field("priority", &AuthProfile::priority));
};

struct OAuthConfig {
  std::optional<std::string> google_client_id;
  std::optional<std::string> github_client_id;
  std::optional<std::string> microsoft_client_id;
  std::optional<std::string> slack_client_id;

  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
  static constexpr std::string_view record_name = "OAuthConfig";
  static constexpr auto fields =
      base::record_fields(base::field("google_client_id", &OAuthConfig::google_client_id),
                          base::field("github_client_id", &OAuthConfig::github_client_id),
                          base::field("microsoft_client_id", &OAuthConfig::microsoft_client_id),
                          base::field("slack_client_id", &OAuthConfig::slack_client_id));
};

struct CanvasConfig {
  bool enabled = false;
  std::uint64_t max_html_bytes = 524288;
  std::vector<std::string> allowed_tags;

  friend bool operator==(const CanvasConfig&, const CanvasConfig&) = default;
  static constexpr std::string_view record_name = "CanvasConfig";
  static constexpr auto fields = base::record_fields(base::field("enabled", &CanvasConfig::enabled),
                                                     base::field("max_html_bytes", &CanvasConfig::max_html_bytes),
                                                     base::field("allowed_tags", &CanvasConfig::allowed_tags));
};

struct HeartbeatSettings {
  std::uint64_t default_timeout_secs = 180;
  std::optional<std::uint64_t> reactive_idle_timeout_secs;

  friend bool operator==(const HeartbeatSettings&, const HeartbeatSettings&) = default;
  static constexpr std::string_view record_name = "HeartbeatSettings";
  static constexpr auto fields =
      base::record_fields(base::field("default_timeout_secs", &HeartbeatSettings::default_timeout_secs),
                          base::field("reactive_idle_timeout_secs", &HeartbeatSettings::reactive_idle_timeout_secs));
};

// How long an agent turn may stay in each phase, in seconds.
struct TurnWatchdogSettings {
  bool enabled = true;
  std::uint64_t thinking_secs = 900;
  std::uint64_t tool_use_secs = 7200;
  std::uint64_t streaming_secs = 1800;

  friend bool operator==(const TurnWatchdogSettings&, const TurnWatchdogSettings&) = default;
  static constexpr std::string_view record_name = "TurnWatchdogSettings";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &TurnWatchdogSettings::enabled),
                          base::field("thinking_secs", &TurnWatchdogSettings::thinking_secs),
                          base::field("tool_use_secs", &TurnWatchdogSettings::tool_use_secs),
                          base::field("streaming_secs", &TurnWatchdogSettings::streaming_secs));
};

// A named pool of agents spawned from one manifest.
struct AgentPoolConfigEntry {
  std::string name;
  std::filesystem::path manifest_path;
  std::uint32_t max_instances = 8;

  friend bool operator==(const AgentPoolConfigEntry&, const AgentPoolConfigEntry&) = default;
  static constexpr std::string_view record_name = "AgentPoolConfigEntry";
  static constexpr auto fields =
      base::record_fields(base::field("name", &AgentPoolConfigEntry::name).required(),
                          base::field("manifest_path", &AgentPoolConfigEntry::manifest_path).required(),
                          base::field("max_instances", &AgentPoolConfigEntry::max_instances));
};

struct ThinkingConfig {
  std::uint32_t budget_tokens = 10000;
  bool stream_thinking = false;

  friend bool operator==(const ThinkingConfig&, const ThinkingConfig&) = default;
  static constexpr std::string_view record_name = "ThinkingConfig";
  static constexpr auto fields = base::record_fields(base::field("budget_tokens", &ThinkingConfig::budget_tokens),
                                                     base::field("stream_thinking", &ThinkingConfig::stream_thinking));
};

// Looks up an environment variable: its value, or none when unset. Injected so the
// configuration check can be run against any environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment; values that are not valid UTF-8 count as unset. A value the
// daemon published takes the place of the variable's own.
std::optional<std::string> process_env(const std::string& name);
// Sets a variable for the daemon's own readers (process_env), replacing an earlier value.
// Child processes do not see it: their environment is built for each of them.
void publish_process_env(std::string name, std::string value);
// Makes the variable read as unset for the daemon's own readers, whatever the environment holds.
void withdraw_process_env(std::string name);

struct KernelConfig {
  std::filesystem::path home_dir;  // absent: the data home
  std::uint32_t config_schema_version = 0;
  std::filesystem::path data_dir;  // absent: the default data home joined with "data"
  std::string log_level = "info";
  std::string api_listen = "127.0.0.1:50051";
  bool network_enabled = false;
  DefaultModelConfig default_model;
  MemoryConfig memory;
  NetworkConfig network;
  ChannelsConfig channels;
  std::string api_key;  // the HTTP API's key itself; empty: none configured
  KernelMode mode = KernelMode::Default;
  std::string language = default_language();
  std::vector<UserConfig> users;
  std::vector<McpServerConfigEntry> mcp_servers;
  std::optional<A2aConfig> a2a;
  UsageFooterMode usage_footer = UsageFooterMode::Full;
  WebConfig web;
  std::vector<FallbackProviderConfig> fallback_providers;
  BrowserConfig browser;
  TerminalConfig terminal;
  ExtensionsConfig extensions;
  VaultConfig vault;
  std::optional<std::filesystem::path> workspaces_dir;
  MediaConfig media;
  LinkConfig links;
  ReloadConfig reload;
  std::optional<WebhookTriggerConfig> webhook_triggers;
  ApprovalPolicy approval;
  std::uint64_t max_cron_jobs = 500;
  std::vector<std::string> include;
  ExecPolicy exec_policy;
  SecurityShellGuards security;
  std::vector<AgentBinding> bindings;
  BroadcastConfig broadcast;
  AutoReplyConfig auto_reply;
  CanvasConfig canvas;
  TtsConfig tts;
  DockerSandboxConfig docker;
  PairingConfig pairing;
  std::map<std::string, std::vector<AuthProfile>> auth_profiles;
  std::optional<ThinkingConfig> thinking;
  BudgetConfig budget;
  std::map<std::string, std::string> provider_urls;
  std::map<std::string, std::string> provider_api_keys;  // provider -> variable name
  OAuthConfig oauth;
  AuthConfig auth;
  std::optional<std::filesystem::path> workflows_dir;
  HeartbeatSettings heartbeat;
  TurnWatchdogSettings turn_watchdog;
  MarrowixWorkspaceConfig marrowix_workspace;
  DashboardConfig dashboard;
  RuntimeLimitsConfig runtime_limits;
  LlmConfig llm;
  std::string efficient_mode = default_efficient_mode();
  AdaptiveEcoConfig adaptive_eco;
  LocalVoiceConfig local_voice;
  std::vector<AgentPoolConfigEntry> agent_pools;
  ConversationTelemetryConfig conversation_telemetry;

  // Declared here and defaulted in the .cpp: the member-wise copies, moves and destructor
  // of this many fields are compiled once instead of in every file that passes one around.
  // The default constructor stays defaulted here, so `T{}` still zero-fills what has no
  // initialiser.
  KernelConfig() = default;
  KernelConfig(const KernelConfig&);
  KernelConfig(KernelConfig&&) noexcept;
  KernelConfig& operator=(const KernelConfig&);
  KernelConfig& operator=(KernelConfig&&) noexcept;
  ~KernelConfig();

  // The built-in default record: the data home (which may prepare ~/.kestovan), its
  // "data" folder and schema version 1; every other field at its default.
  static KernelConfig defaults();

  // Folds the `security` guards into `exec_policy`; `security` itself is unchanged.
  void apply_security_shell_guard_overrides();

  // Brings out-of-range values into range in place.
  void clamp_bounds();

  // The environment variable that holds a provider's API key. Never reads the variable.
  std::string resolve_api_key_env(std::string_view provider) const;

  // `workspaces_dir`, else `home_dir` joined with "workspaces".
  std::filesystem::path effective_workspaces_dir() const;

  // Warnings about credential variables that configured features lack, and the
  // telemetry privacy notice. Names variables only, never their values.
  std::vector<std::string> validate() const;
  std::vector<std::string> validate(const EnvLookup& env) const;

  static constexpr std::string_view record_name = "KernelConfig";
  static constexpr bool toml_document = true;  // config.toml
  static constexpr auto fields = base::record_fields(
      base::field("home_dir", &KernelConfig::home_dir),
      base::field("config_schema_version", &KernelConfig::config_schema_version),
      base::field("data_dir", &KernelConfig::data_dir), base::field("log_level", &KernelConfig::log_level),
      base::field("api_listen", &KernelConfig::api_listen).alias("listen_addr"),
      base::field("network_enabled", &KernelConfig::network_enabled),
      base::field("default_model", &KernelConfig::default_model), base::field("memory", &KernelConfig::memory),
      base::field("network", &KernelConfig::network), base::field("channels", &KernelConfig::channels),
      base::field("api_key", &KernelConfig::api_key), base::field("mode", &KernelConfig::mode),
      base::field("language", &KernelConfig::language), base::field("users", &KernelConfig::users),
      base::field("mcp_servers", &KernelConfig::mcp_servers), base::field("a2a", &KernelConfig::a2a),
      base::field("usage_footer", &KernelConfig::usage_footer), base::field("web", &KernelConfig::web),
      base::field("fallback_providers", &KernelConfig::fallback_providers),
      base::field("browser", &KernelConfig::browser), base::field("terminal", &KernelConfig::terminal),
      base::field("extensions", &KernelConfig::extensions), base::field("vault", &KernelConfig::vault),
      base::field("workspaces_dir", &KernelConfig::workspaces_dir), base::field("media", &KernelConfig::media),
      base::field("links", &KernelConfig::links), base::field("reload", &KernelConfig::reload),
      base::field("webhook_triggers", &KernelConfig::webhook_triggers),
      base::field("approval", &KernelConfig::approval).alias("approval_policy"),
      base::field("max_cron_jobs", &KernelConfig::max_cron_jobs), base::field("include", &KernelConfig::include),
      base::field("exec_policy", &KernelConfig::exec_policy), base::field("security", &KernelConfig::security),
      base::field("bindings", &KernelConfig::bindings), base::field("broadcast", &KernelConfig::broadcast),
      base::field("auto_reply", &KernelConfig::auto_reply), base::field("canvas", &KernelConfig::canvas),
      base::field("tts", &KernelConfig::tts), base::field("docker", &KernelConfig::docker),
      base::field("pairing", &KernelConfig::pairing), base::field("auth_profiles", &KernelConfig::auth_profiles),
      base::field("thinking", &KernelConfig::thinking), base::field("budget", &KernelConfig::budget),
      base::field("provider_urls", &KernelConfig::provider_urls),
      base::field("provider_api_keys", &KernelConfig::provider_api_keys), base::field("oauth", &KernelConfig::oauth),
      base::field("auth", &KernelConfig::auth), base::field("workflows_dir", &KernelConfig::workflows_dir),
      base::field("heartbeat", &KernelConfig::heartbeat), base::field("turn_watchdog", &KernelConfig::turn_watchdog),
      base::field("marrowix_workspace", &KernelConfig::marrowix_workspace).alias("skills_workspace"),
      base::field("dashboard", &KernelConfig::dashboard), base::field("runtime_limits", &KernelConfig::runtime_limits),
      base::field("llm", &KernelConfig::llm), base::field("efficient_mode", &KernelConfig::efficient_mode),
      base::field("adaptive_eco", &KernelConfig::adaptive_eco), base::field("local_voice", &KernelConfig::local_voice),
      base::field("agent_pools", &KernelConfig::agent_pools),
      base::field("conversation_telemetry", &KernelConfig::conversation_telemetry));
};

// Reads config.toml text (parse errors come back as decode errors).
std::expected<KernelConfig, base::DecodeError> kernel_config_from_toml(std::string_view text);

}  // namespace kestovan::types

namespace kestovan::base {

// Reading only: KernelConfig has no writer. After the keys are read, the built-in default
// record is computed once and gives `home_dir` and `data_dir` where their keys are absent.
template <>
struct Codec<types::KernelConfig> {
  static DecodeStatus read(const Value& v, types::KernelConfig& out);
};

}  // namespace kestovan::base

// Readers and writers compiled once, in kernel_config.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::UserConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::OAuthConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::TurnWatchdogSettings);
