#pragma once
// The agent manifest: the content of one agent.toml, and the same record stored as a
// MessagePack map in the agents table.
//
//   auto m = base::from_toml<AgentManifest>(text);   // agent.toml
//   auto toml = base::to_toml(*m);                    // written back
//   base::Bytes blob = base::to_msgpack(*m);          // stored: 28 named entries
//   auto again = base::from_msgpack<AgentManifest>(blob);  // named or positional form
//
// Unknown keys are skipped (and vanish at the next write), missing keys take the values
// below, hand-written list and map fields load leniently.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/agent_model.hpp"
#include "kestovan/types/agent_resources.hpp"
#include "kestovan/types/agent_sections.hpp"
#include "kestovan/types/config/exec_policy.hpp"
#include "kestovan/types/lenient.hpp"
#include "kestovan/types/tool_profile.hpp"

namespace kestovan::types {

namespace detail {
inline void switch_off(bool& b) { b = false; }
}  // namespace detail

// A default-constructed manifest is the default record. It has the PLIX engine switched
// on, while a manifest read from input that says nothing about it has it off.
struct AgentManifest {
  std::string name = "unnamed";
  std::string version = "0.1.0";
  std::string description;
  std::string author;
  std::string module = "builtin:chat";  // "wasm:..." and "python:..." go to their runners
  ScheduleMode schedule;
  ModelConfig model;
  std::vector<FallbackModel> fallback_models;
  ResourceQuota resources;
  Priority priority = Priority::Normal;
  ManifestCapabilities capabilities;
  std::optional<ToolProfile> profile;
  std::map<std::string, ToolConfig> tools;
  std::vector<std::string> skills;
  std::vector<std::string> mcp_servers;
  std::map<std::string, nlohmann::json> metadata;  // runtime_* keys feed the runtime limits
  std::vector<std::string> tags;
  std::optional<ModelRoutingConfig> routing;
  std::optional<AutonomousConfig> autonomous;
  std::optional<std::string> pinned_model;
  std::optional<std::string> workspace;  // a filesystem path, held as text
  bool generate_identity_files = true;
  std::optional<ExecPolicy> exec_policy;
  std::vector<std::string> tool_allowlist;
  std::vector<std::string> tool_blocklist;
  bool plix_runtime_engine = true;
  MissionManifestConfig mission;
  TerminalManifestConfig terminal;

  // Declared here and defaulted in the .cpp: the member-wise copies, moves and destructor
  // of this many fields are compiled once instead of in every file that passes one around.
  // The default constructor stays defaulted here, so `T{}` still zero-fills what has no
  // initialiser.
  AgentManifest() = default;
  AgentManifest(const AgentManifest&);
  AgentManifest(AgentManifest&&) noexcept;
  AgentManifest& operator=(const AgentManifest&);
  AgentManifest& operator=(AgentManifest&&) noexcept;
  ~AgentManifest();
  friend bool operator==(const AgentManifest&, const AgentManifest&);

  using M = AgentManifest;
  static constexpr std::string_view record_name = "AgentManifest";
  static constexpr bool toml_document = true;  // agent.toml
  static constexpr auto fields = base::record_fields(
      base::field("name", &M::name), base::field("version", &M::version), base::field("description", &M::description),
      base::field("author", &M::author), base::field("module", &M::module), base::field("schedule", &M::schedule),
      base::field("model", &M::model),
      base::field("fallback_models", &M::fallback_models).reader(&vec_lenient<FallbackModel>),
      base::field("resources", &M::resources), base::field("priority", &M::priority),
      base::field("capabilities", &M::capabilities), base::field("profile", &M::profile),
      base::field("tools", &M::tools).reader(&map_lenient<std::map<std::string, ToolConfig>>),
      base::field("skills", &M::skills).reader(&vec_lenient<std::string>),
      base::field("mcp_servers", &M::mcp_servers).reader(&vec_lenient<std::string>),
      base::field("metadata", &M::metadata).reader(&map_lenient<std::map<std::string, nlohmann::json>>),
      base::field("tags", &M::tags).reader(&vec_lenient<std::string>), base::field("routing", &M::routing),
      base::field("autonomous", &M::autonomous), base::field("pinned_model", &M::pinned_model),
      base::field("workspace", &M::workspace), base::field("generate_identity_files", &M::generate_identity_files),
      base::field("exec_policy", &M::exec_policy).reader(&exec_policy_lenient),
      base::field("tool_allowlist", &M::tool_allowlist).reader(&vec_lenient<std::string>),
      base::field("tool_blocklist", &M::tool_blocklist).reader(&vec_lenient<std::string>),
      base::field("plix_runtime_engine", &M::plix_runtime_engine).if_missing(&detail::switch_off),
      base::field("mission", &M::mission), base::field("terminal", &M::terminal));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in agent.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::AgentManifest);
