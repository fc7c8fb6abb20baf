#pragma once
// Hands: packaged autonomous agents. A definition (read from a HAND.toml text) names the
// agent that runs the hand, its tools and its user settings; an activated instance carries
// the user's setting values. The registry keeps both in memory and saves the active instances
// to hand_state.json; the kernel spawns, binds and kills the agents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::hands {

enum class HandCategory : std::uint8_t {
  Content,
  Security,
  Productivity,
  Development,
  Communication,
  Data,
  Finance,
  Other
};
enum class RequirementType : std::uint8_t { Binary, EnvVar, ApiKey };
enum class HandSettingType : std::uint8_t { Select, Text, Toggle };

// "Content" ... "Other": the variant name as the hand listings show it.
std::string_view hand_category_debug_name(HandCategory c);

}  // namespace kestovan::hands

namespace kestovan::base {
template <>
struct EnumNames<hands::RequirementType> {
  static constexpr std::array<EnumName<hands::RequirementType>, 3> names = {{
      {hands::RequirementType::Binary, "binary"},
      {hands::RequirementType::EnvVar, "env_var"},
      {hands::RequirementType::ApiKey, "api_key"},
  }};
};
template <>
struct EnumNames<hands::HandSettingType> {
  static constexpr std::array<EnumName<hands::HandSettingType>, 3> names = {{
      {hands::HandSettingType::Select, "select"},
      {hands::HandSettingType::Text, "text"},
      {hands::HandSettingType::Toggle, "toggle"},
  }};
};
// Any word outside the list (another letter case too) reads as Other; it never fails.
template <>
struct Codec<hands::HandCategory> {
  static DecodeStatus read(const Value& v, hands::HandCategory& out);
  static Value write(const hands::HandCategory& c, const WriteCtx&);
};
}  // namespace kestovan::base

namespace kestovan::hands {

struct HandInstallInfo {
  std::optional<std::string> macos, windows, linux_apt, linux_dnf, linux_pacman, pip, signup_url, docs_url, env_example,
      manual_url, estimated_time;
  std::vector<std::string> steps;

  static constexpr std::string_view record_name = "HandInstallInfo";
  static constexpr auto fields = base::record_fields(
      base::field("macos", &HandInstallInfo::macos), base::field("windows", &HandInstallInfo::windows),
      base::field("linux_apt", &HandInstallInfo::linux_apt), base::field("linux_dnf", &HandInstallInfo::linux_dnf),
      base::field("linux_pacman", &HandInstallInfo::linux_pacman), base::field("pip", &HandInstallInfo::pip),
      base::field("signup_url", &HandInstallInfo::signup_url), base::field("docs_url", &HandInstallInfo::docs_url),
      base::field("env_example", &HandInstallInfo::env_example),
      base::field("manual_url", &HandInstallInfo::manual_url),
      base::field("estimated_time", &HandInstallInfo::estimated_time), base::field("steps", &HandInstallInfo::steps));
};

struct HandRequirement {
  std::string key;
  std::string label;
  RequirementType requirement_type = RequirementType::Binary;
  std::string check_value;  // the program's or the variable's name
  std::optional<std::string> description;
  bool optional = false;
  std::optional<HandInstallInfo> install;

  static constexpr std::string_view record_name = "HandRequirement";
  static constexpr auto fields = base::record_fields(
      base::field("key", &HandRequirement::key).required(), base::field("label", &HandRequirement::label).required(),
      base::field("requirement_type", &HandRequirement::requirement_type).required(),
      base::field("check_value", &HandRequirement::check_value).required(),
      base::field("description", &HandRequirement::description), base::field("optional", &HandRequirement::optional),
      base::field("install", &HandRequirement::install));
};

struct HandSettingOption {
  std::string value;
  std::string label;
  std::optional<std::string> provider_env;
  std::optional<std::string> binary;

  static constexpr std::string_view record_name = "HandSettingOption";
  static constexpr auto fields = base::record_fields(base::field("value", &HandSettingOption::value).required(),
                                                     base::field("label", &HandSettingOption::label).required(),
                                                     base::field("provider_env", &HandSettingOption::provider_env),
                                                     base::field("binary", &HandSettingOption::binary));
};

struct HandSetting {
  std::string key;
  std::string label;
  std::string description;
  HandSettingType setting_type = HandSettingType::Text;
  std::string default_value;  // "default" in the text
  std::vector<HandSettingOption> options;
  std::optional<std::string> env_var;

  static constexpr std::string_view record_name = "HandSetting";
  static constexpr auto fields = base::record_fields(
      base::field("key", &HandSetting::key).required(), base::field("label", &HandSetting::label).required(),
      base::field("description", &HandSetting::description),
      base::field("setting_type", &HandSetting::setting_type).required(),
      base::field("default", &HandSetting::default_value), base::field("options", &HandSetting::options),
      base::field("env_var", &HandSetting::env_var));
};

struct HandMetric {
  std::string label;
  std::string memory_key;
  std::string format = "number";

  static constexpr std::string_view record_name = "HandMetric";
  static constexpr auto fields = base::record_fields(base::field("label", &HandMetric::label).required(),
                                                     base::field("memory_key", &HandMetric::memory_key).required(),
                                                     base::field("format", &HandMetric::format));
};

struct HandDashboard {
  std::vector<HandMetric> metrics;

  static constexpr std::string_view record_name = "HandDashboard";
  static constexpr auto fields = base::record_fields(base::field("metrics", &HandDashboard::metrics).required());
};

struct HandAgentConfig {
  std::string name;
  std::string description;
  std::string module = "builtin:chat";
  std::string provider = "anthropic";
  std::string model = "claude-sonnet-4-20250514";
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::uint32_t max_tokens = 4096;
  float temperature = 0.7f;
  std::string system_prompt;
  std::optional<std::uint32_t> max_iterations;
  std::optional<std::uint64_t> heartbeat_interval_secs;

  static constexpr std::string_view record_name = "HandAgentConfig";
  static constexpr auto fields = base::record_fields(
      base::field("name", &HandAgentConfig::name).required(),
      base::field("description", &HandAgentConfig::description).required(),
      base::field("module", &HandAgentConfig::module), base::field("provider", &HandAgentConfig::provider),
      base::field("model", &HandAgentConfig::model), base::field("api_key_env", &HandAgentConfig::api_key_env),
      base::field("base_url", &HandAgentConfig::base_url), base::field("max_tokens", &HandAgentConfig::max_tokens),
      base::field("temperature", &HandAgentConfig::temperature),
      base::field("system_prompt", &HandAgentConfig::system_prompt).required(),
      base::field("max_iterations", &HandAgentConfig::max_iterations),
      base::field("heartbeat_interval_secs", &HandAgentConfig::heartbeat_interval_secs));
};

// Where a definition came from. Only the commands of built-in hands' install hints may be run
// on a user's request; an installed text's commands are shown, never run.
enum class HandOrigin : std::uint8_t { Builtin, Installed };

struct HandDefinition {
  std::string id;
  std::optional<std::string> schema_version;
  std::string name;
  std::string description;
  HandCategory category = HandCategory::Other;
  std::string icon;
  std::vector<std::string> tools;
  std::vector<std::string> skills;
  std::vector<std::string> mcp_servers;
  std::vector<HandRequirement> requires_;  // "requires" in the text
  std::vector<HandSetting> settings;
  HandAgentConfig agent;
  HandDashboard dashboard;
  // The Markdown installed with the definition; never read from the TOML text.
  std::optional<std::string> skill_content;
  // Never read from the TOML text: set by whoever registers the definition.
  HandOrigin origin = HandOrigin::Installed;

  static constexpr std::string_view record_name = "HandDefinition";
  static constexpr auto fields = base::record_fields(
      base::field("id", &HandDefinition::id).required(), base::field("schema_version", &HandDefinition::schema_version),
      base::field("name", &HandDefinition::name).required(),
      base::field("description", &HandDefinition::description).required(),
      base::field("category", &HandDefinition::category).required(), base::field("icon", &HandDefinition::icon),
      base::field("tools", &HandDefinition::tools), base::field("skills", &HandDefinition::skills),
      base::field("mcp_servers", &HandDefinition::mcp_servers), base::field("requires", &HandDefinition::requires_),
      base::field("settings", &HandDefinition::settings), base::field("agent", &HandDefinition::agent).required(),
      base::field("dashboard", &HandDefinition::dashboard));
};

// Reads a HAND.toml text: the definition at the top level, or else in a `hand` table. The
// error is the reader's, from the `hand`-table reading.
std::expected<HandDefinition, std::string> parse_hand_toml(std::string_view text);

// A text setting whose value is a credential: one that feeds an environment variable, or whose
// key names a key, token or secret ("alpaca_api_key", "telegram_bot_token"). Its value goes to
// the vault and the agent's environment; the prompt only says that it is set.
bool is_secret_setting(const HandSetting& setting);
// The variable a secret setting's value is kept under: its `env_var`, else its key upper-cased.
std::string secret_setting_env_name(const HandSetting& setting);

// A user's chosen settings as the hand's agent gets them.
struct ResolvedSettings {
  std::string prompt_block;           // "## User Configuration\n\n..." or empty
  std::vector<std::string> env_vars;  // in settings order, duplicates kept
};
// A secret setting with a value shows as "- {label}: set" and names its variable.
ResolvedSettings resolve_settings(const std::vector<HandSetting>& settings,
                                  const std::map<std::string, nlohmann::json>& config);

struct HandStatus {
  enum class Kind : std::uint8_t { Active, Paused, Error, Inactive };
  Kind kind = Kind::Active;
  std::string error;  // for Error

  // "Active", "Paused", "Error: {}", "Inactive".
  std::string display() const;
  friend bool operator==(const HandStatus&, const HandStatus&) = default;
};

struct HandInstance {
  base::Uuid instance_id;
  std::string hand_id;
  std::string agent_name;
  HandStatus status;
  std::map<std::string, nlohmann::json> config;
  std::optional<types::AgentId> agent_id;
  base::Timestamp activated_at;
  base::Timestamp updated_at;
};

// The hands library's failure; `text` is the display text ("Hand not found: {}" ...).
struct HandError {
  std::string text;
  static HandError not_found(std::string_view hand_id);
  static HandError already_active(std::string_view what);
  static HandError instance_not_found(const base::Uuid& id);
  static HandError toml_parse(std::string_view what);
  static HandError config(std::string_view what);
};

// The data-home file of the hands active at the last exit.
inline constexpr std::string_view kHandStateFile = "hand_state.json";

// One saved active instance of hand_state.json.
struct SavedHand {
  std::string hand_id;
  std::map<std::string, nlohmann::json> config;
  std::optional<types::AgentId> agent_id;
};

// One option of a select setting and whether the host can use it now.
struct SettingOptionStatus {
  std::string value;
  std::string label;
  std::optional<std::string> provider_env;
  std::optional<std::string> binary;
  bool available = false;
  nlohmann::json to_json() const;
};

// One setting of a hand with the availability of its choices (its env_var is not shown).
struct SettingStatus {
  std::string key;
  std::string label;
  std::string description;
  HandSettingType setting_type = HandSettingType::Text;
  std::string default_value;
  std::vector<SettingOptionStatus> options;
  nlohmann::json to_json() const;
};

struct HandReadiness {
  bool requirements_met = true;  // every requirement that is not optional is met
  bool active = false;           // some instance of the hand is Active
  bool degraded = false;         // active, and some requirement (optional ones too) unmet
};

// Whether hand_state.json keeps the values of secret settings: only when there is no vault
// to hold them.
enum class SecretSettings : std::uint8_t { Omit, Keep };

// The catalogue of hand definitions and the table of activated instances. Every operation
// is synchronous and takes one short lock; the already-active test and the insert of an
// activation happen under the same lock, so two activations cannot both pass it.
class HandRegistry {
 public:
  template <class T>
  using Result = std::expected<T, HandError>;

  // Reads the definition (with its skill text, kept when not empty) and registers it;
  // refuses an id already registered.
  Result<HandDefinition> install_from_content(std::string_view toml, std::string_view skill);
  // Reads and registers the definition, replacing one with the same id (its instances stay).
  Result<HandDefinition> upsert_from_content(std::string_view toml, std::string_view skill);
  // Registers a definition already read; replaces one with the same id.
  void upsert_definition(HandDefinition def);
  // Registers the built-in hands that read; returns how many.
  std::size_t load_bundled();
  // Sorted by name, byte-wise, stable.
  std::vector<HandDefinition> list_definitions() const;
  std::optional<HandDefinition> get_definition(std::string_view hand_id) const;

  // A new Active instance; refused when the hand is unknown or already has an Active one.
  Result<HandInstance> activate(std::string_view hand_id, std::map<std::string, nlohmann::json> config);
  Result<HandInstance> deactivate(const base::Uuid& instance_id);
  Result<void> pause(const base::Uuid& instance_id);
  Result<void> resume(const base::Uuid& instance_id);
  Result<void> set_agent(const base::Uuid& instance_id, const types::AgentId& agent);
  Result<void> update_config(const base::Uuid& instance_id, std::map<std::string, nlohmann::json> config);
  std::optional<HandInstance> get_instance(const base::Uuid& instance_id) const;
  // In activation order.
  std::vector<HandInstance> list_instances() const;
  // The instance bound to the agent, whatever its status.
  std::optional<HandInstance> find_by_agent(const types::AgentId& agent) const;
  // Whether an Active instance is bound to the agent (its approvals are trusted).
  bool agent_has_active_instance(const types::AgentId& agent) const;

  // The requirements of the hand, each with whether the host meets it now; NotFound else.
  Result<std::vector<std::pair<HandRequirement, bool>>> check_requirements(std::string_view hand_id) const;
  Result<std::vector<SettingStatus>> check_settings_availability(std::string_view hand_id) const;
  // Nothing when the hand is not registered.
  std::optional<HandReadiness> readiness(std::string_view hand_id) const;

  // Whether an Active instance holds a value for a secret setting of its hand.
  bool holds_secret_values() const;

  // Writes the Active instances as hand_state.json: [{"agent_id", "config", "hand_id"}],
  // pretty-printed, through a ".tmp" sibling, at 0600. Secret settings' values are written
  // only with SecretSettings::Keep.
  Result<void> persist_state(const std::filesystem::path& path, SecretSettings secrets = SecretSettings::Omit) const;
  // The saved entries; an unreadable file gives none, a malformed one none with a warning.
  static std::vector<SavedHand> load_state(const std::filesystem::path& path);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, HandDefinition> definitions_;
  std::vector<HandInstance> instances_;  // activation order
};

namespace registry {
// Whether a regular file of that name stands in a folder of PATH (an empty piece, or an unset
// PATH, means the current folder). The execute bit is not tested.
bool which_binary(std::string_view name);
// Whether `command --version` runs, succeeds and prints "Python 3" on either stream.
bool run_returns_python3(std::string_view command);
bool check_requirement(const HandRequirement& requirement);
bool check_option_available(const std::optional<std::string>& provider_env, const std::optional<std::string>& binary);
}  // namespace registry

}  // namespace kestovan::hands
