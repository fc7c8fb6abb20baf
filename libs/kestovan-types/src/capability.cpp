#include "kestovan/types/capability.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::types {
namespace {

using CK = CapabilityKind;

bool is_pattern_kind(CK kind) {
  switch (kind) {
    case CK::FileRead:
    case CK::FileWrite:
    case CK::NetConnect:
    case CK::LlmQuery:
    case CK::AgentMessage:
    case CK::AgentKill:
    case CK::MemoryRead:
    case CK::MemoryWrite:
    case CK::ShellExec:
    case CK::EnvRead:
    case CK::XwpConnect:
    case CK::EconTransfer:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kObjectKeysMessage =
    "capability object needs one of: tool_invoke, tool_all, memory_read, memory_write, "
    "net_connect, shell_exec, agent_message, xwp_connect, agent_spawn, xwp_discover";

}  // namespace

std::string_view capability_kind_name(CapabilityKind kind) {
  switch (kind) {
    case CK::FileRead:
      return "FileRead";
    case CK::FileWrite:
      return "FileWrite";
    case CK::NetConnect:
      return "NetConnect";
    case CK::NetListen:
      return "NetListen";
    case CK::ToolInvoke:
      return "ToolInvoke";
    case CK::ToolAll:
      return "ToolAll";
    case CK::LlmQuery:
      return "LlmQuery";
    case CK::LlmMaxTokens:
      return "LlmMaxTokens";
    case CK::AgentSpawn:
      return "AgentSpawn";
    case CK::AgentMessage:
      return "AgentMessage";
    case CK::AgentKill:
      return "AgentKill";
    case CK::MemoryRead:
      return "MemoryRead";
    case CK::MemoryWrite:
      return "MemoryWrite";
    case CK::ShellExec:
      return "ShellExec";
    case CK::EnvRead:
      return "EnvRead";
    case CK::XwpDiscover:
      return "XwpDiscover";
    case CK::XwpConnect:
      return "XwpConnect";
    case CK::XwpAdvertise:
      return "XwpAdvertise";
    case CK::EconSpend:
      return "EconSpend";
    case CK::EconEarn:
      return "EconEarn";
    case CK::EconTransfer:
      return "EconTransfer";
  }
  return "Unknown";
}

bool glob_matches(std::string_view pattern, std::string_view value) {
  if (pattern == "*") return true;
  if (pattern == value) return true;
  if (!pattern.empty() && pattern.front() == '*') return value.ends_with(pattern.substr(1));
  if (!pattern.empty() && pattern.back() == '*') {
    return value.starts_with(pattern.substr(0, pattern.size() - 1));
  }
  auto star = pattern.find('*');
  if (star != std::string_view::npos) {
    auto head = pattern.substr(0, star);
    auto tail = pattern.substr(star + 1);
    return value.size() >= head.size() + tail.size() && value.starts_with(head) && value.ends_with(tail);
  }
  return false;
}

bool capability_matches(const Capability& granted, const Capability& required) {
  if (granted.kind == CK::ToolAll) return required.kind == CK::ToolInvoke;
  if (granted.kind != required.kind) return false;
  if (is_pattern_kind(granted.kind)) return glob_matches(granted.pattern, required.pattern);
  switch (granted.kind) {
    case CK::NetListen:
      return granted.port() == required.port();
    case CK::ToolInvoke:
      return granted.pattern == required.pattern || granted.pattern == "*";
    case CK::LlmMaxTokens:
      return granted.number >= required.number;
    case CK::EconSpend:
      return granted.amount >= required.amount;  // false when either is NaN
    default:
      return true;  // AgentSpawn, XwpDiscover, XwpAdvertise, EconEarn
  }
}

std::string capability_debug(const Capability& c) {
  std::string out(capability_kind_name(c.kind));
  if (!c.pattern.empty()) return out + "(" + base::utf8::debug_quoted(c.pattern) + ")";
  if (c.number != 0) return fmt::format("{}({})", out, c.number);
  if (c.amount != 0.0) return fmt::format("{}({})", out, c.amount);
  return out;
}

std::string capabilities_debug(std::span<const Capability> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + capability_debug(list[i]);
  return out + "]";
}

std::expected<std::vector<Capability>, std::string> parse_capability_requirements_array(
    std::span<const nlohmann::json> elements) {
  std::vector<Capability> out;
  for (const auto& el : elements) {
    if (el.is_string()) {
      std::string trimmed(base::utf8::trim(el.get_ref<const std::string&>()));
      if (trimmed.empty() || trimmed == "*" || base::ascii_lower(trimmed) == "tool_all") continue;
      out.push_back(Capability::ToolInvoke(std::move(trimmed)));
      continue;
    }
    if (!el.is_object())
      return std::unexpected(std::string("required_capabilities entries must be strings or objects"));

    auto str = [&](const char* key) -> const std::string* {
      auto it = el.find(key);
      return (it != el.end() && it->is_string()) ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto is_true = [&](const char* key) {
      auto it = el.find(key);
      return it != el.end() && it->is_boolean() && it->get<bool>();
    };
    if (auto s = str("tool_invoke"))
      out.push_back(Capability::ToolInvoke(*s));
    else if (is_true("tool_all"))
      out.push_back(Capability::ToolAll());
    else if (auto s2 = str("memory_read"))
      out.push_back(Capability::MemoryRead(*s2));
    else if (auto s3 = str("memory_write"))
      out.push_back(Capability::MemoryWrite(*s3));
    else if (auto s4 = str("net_connect"))
      out.push_back(Capability::NetConnect(*s4));
    else if (auto s5 = str("shell_exec"))
      out.push_back(Capability::ShellExec(*s5));
    else if (auto s6 = str("agent_message"))
      out.push_back(Capability::AgentMessage(*s6));
    else if (auto s7 = str("xwp_connect"))
      out.push_back(Capability::XwpConnect(*s7));
    else if (is_true("agent_spawn"))
      out.push_back(Capability::AgentSpawn());
    else if (is_true("xwp_discover"))
      out.push_back(Capability::XwpDiscover());
    else
      return std::unexpected(std::string(kObjectKeysMessage));
  }
  return out;
}

}  // namespace kestovan::types
