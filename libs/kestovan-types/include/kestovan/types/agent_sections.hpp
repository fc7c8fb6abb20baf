#pragma once
// The capability, per-tool, mission and terminal sections of an agent manifest.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/lenient.hpp"

namespace kestovan::types {

// What the agent may reach. Every list loads leniently: a value that is not an array
// (say network = "*") gives an empty list, so a typo never grants more than was meant.
struct ManifestCapabilities {
  std::vector<std::string> network;
  std::vector<std::string> tools;
  std::vector<std::string> memory_read;
  std::vector<std::string> memory_write;
  bool agent_spawn = false;
  std::vector<std::string> agent_message;
  std::vector<std::string> shell;
  bool xwp_discover = false;
  std::vector<std::string> xwp_connect;

  friend bool operator==(const ManifestCapabilities&, const ManifestCapabilities&) = default;

  static constexpr std::string_view record_name = "ManifestCapabilities";
  static constexpr auto fields = base::record_fields(
      base::field("network", &ManifestCapabilities::network).reader(&vec_lenient<std::string>),
      base::field("tools", &ManifestCapabilities::tools).reader(&vec_lenient<std::string>),
      base::field("memory_read", &ManifestCapabilities::memory_read).reader(&vec_lenient<std::string>),
      base::field("memory_write", &ManifestCapabilities::memory_write).reader(&vec_lenient<std::string>),
      base::field("agent_spawn", &ManifestCapabilities::agent_spawn),
      base::field("agent_message", &ManifestCapabilities::agent_message).reader(&vec_lenient<std::string>),
      base::field("shell", &ManifestCapabilities::shell).reader(&vec_lenient<std::string>),
      base::field("xwp_discover", &ManifestCapabilities::xwp_discover),
      base::field("xwp_connect", &ManifestCapabilities::xwp_connect).reader(&vec_lenient<std::string>));
};

// Parameters of one tool, keyed by the tool's name in the manifest's `tools` map.
struct ToolConfig {
  std::map<std::string, nlohmann::json> params;

  friend bool operator==(const ToolConfig&, const ToolConfig&) = default;

  static constexpr std::string_view record_name = "ToolConfig";
  static constexpr auto fields = base::record_fields(base::field("params", &ToolConfig::params).required());
};

struct MissionManifestConfig {
  bool enabled = false;

  friend bool operator==(const MissionManifestConfig&, const MissionManifestConfig&) = default;

  static constexpr std::string_view record_name = "MissionManifestConfig";
  static constexpr auto fields = base::record_fields(base::field("enabled", &MissionManifestConfig::enabled));
};

// What `mode` means and what an absent `enabled` means is up to the operator terminal.
struct TerminalManifestConfig {
  std::optional<bool> enabled;
  std::optional<std::string> mode;

  friend bool operator==(const TerminalManifestConfig&, const TerminalManifestConfig&) = default;

  static constexpr std::string_view record_name = "TerminalManifestConfig";
  static constexpr auto fields = base::record_fields(base::field("enabled", &TerminalManifestConfig::enabled),
                                                     base::field("mode", &TerminalManifestConfig::mode));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in agent_sections.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::ManifestCapabilities);
KESTOVAN_EXTERN_RECORD(kestovan::types::ToolConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::MissionManifestConfig);
KESTOVAN_EXTERN_RECORD(kestovan::types::TerminalManifestConfig);
