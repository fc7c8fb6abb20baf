#pragma once
// Named presets of built-in tools that a manifest can pick instead of listing tools, the
// capabilities each preset implies, and the narrowing of tools by an agent's mode.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/agent_sections.hpp"
#include "kestovan/types/agent_state.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::types {

enum class ToolProfile : std::uint8_t { Minimal, Coding, Research, Messaging, Automation, Full, Custom };

// The profile's tool names and "prefix_*" patterns, in their fixed order; "*" for full and
// custom.
std::vector<std::string> profile_tools(ToolProfile p);

// The capability grants a profile implies, derived from its tool list.
ManifestCapabilities profile_implied_capabilities(ToolProfile p);

// The six read-only tools that the assist mode keeps.
inline constexpr std::array<std::string_view, 6> kAssistTools = {"file_read", "file_list",  "memory_recall",
                                                                 "web_fetch", "web_search", "agent_list"};

// observe: nothing; assist: the assist tools in their given order (names compared byte
// for byte, no patterns); full: the list unchanged.
std::vector<ToolDefinition> filter_tools(AgentMode mode, std::vector<ToolDefinition> tools);

}  // namespace kestovan::types

namespace kestovan::base {

template <>
struct EnumNames<types::ToolProfile> {
  using E = types::ToolProfile;
  static constexpr std::array<EnumName<E>, 7> names = {{
      {E::Minimal, "minimal"},
      {E::Coding, "coding"},
      {E::Research, "research"},
      {E::Messaging, "messaging"},
      {E::Automation, "automation"},
      {E::Full, "full"},
      {E::Custom, "custom"},
  }};
};

// Names as text; MessagePack may also carry the position 0 to 6.
template <>
struct Codec<types::ToolProfile> {
  static DecodeStatus read(const Value& v, types::ToolProfile& out);
  static Value write(const types::ToolProfile& p, const WriteCtx&) {
    return Value::from_string(std::string(enum_to_string(p)));
  }
};

}  // namespace kestovan::base
