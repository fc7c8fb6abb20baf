#include "kestovan/types/tool_profile.hpp"

#include <algorithm>

namespace kestovan::types {

namespace {

std::vector<std::string> list(std::initializer_list<const char*> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

bool any_entry(const std::vector<std::string>& tools, auto&& pred) {
  return std::any_of(tools.begin(), tools.end(), [&](const std::string& t) { return t == "*" || pred(t); });
}

}  // namespace

std::vector<std::string> profile_tools(ToolProfile p) {
  switch (p) {
    case ToolProfile::Minimal:
      return list({"file_read", "file_write", "file_list", "document_extract", "channel_send", "event_publish",
                   "media_transcribe", "browser_*", "a2a_discover", "a2a_send", "hermes_a2a_status",
                   "a2a_discover_hermes", "a2a_send_hermes"});
    case ToolProfile::Coding:
      return list({"file_read",
                   "file_write",
                   "file_list",
                   "document_extract",
                   "spreadsheet_build",
                   "shell_exec",
                   "web_fetch",
                   "github_subtree_download",
                   "channel_send",
                   "event_publish",
                   "media_transcribe",
                   "schedule_create",
                   "schedule_list",
                   "schedule_delete",
                   "channels_list",
                   "agent_list",
                   "agent_send",
                   "agent_find",
                   "agent_find_capabilities",
                   "a2a_discover",
                   "a2a_send",
                   "hermes_a2a_status",
                   "a2a_discover_hermes",
                   "a2a_send_hermes",
                   "browser_*"});
    case ToolProfile::Research:
      return list({"web_fetch",           "web_search",      "github_subtree_download",
                   "file_read",           "file_write",      "file_list",
                   "document_extract",    "channel_send",    "event_publish",
                   "media_transcribe",    "schedule_create", "schedule_list",
                   "schedule_delete",     "channels_list",   "agent_list",
                   "agent_send",          "agent_find",      "agent_find_capabilities",
                   "a2a_discover",        "a2a_send",        "hermes_a2a_status",
                   "a2a_discover_hermes", "a2a_send_hermes", "browser_*"});
    case ToolProfile::Messaging:
      return list({"agent_send",    "agent_list",        "memory_store",        "memory_recall",   "channel_send",
                   "event_publish", "media_transcribe",  "schedule_create",     "schedule_list",   "schedule_delete",
                   "channels_list", "hermes_a2a_status", "a2a_discover_hermes", "a2a_send_hermes", "file_read",
                   "file_write",    "file_list",         "document_extract",    "a2a_discover",    "a2a_send",
                   "browser_*"});
    case ToolProfile::Automation:
      return list({"file_read",
                   "file_write",
                   "file_list",
                   "document_extract",
                   "spreadsheet_build",
                   "shell_exec",
                   "web_fetch",
                   "web_search",
                   "github_subtree_download",
                   "agent_send",
                   "agent_list",
                   "memory_store",
                   "memory_recall",
                   "channel_send",
                   "event_publish",
                   "media_transcribe",
                   "schedule_create",
                   "schedule_list",
                   "schedule_delete",
                   "channels_list",
                   "hermes_a2a_status",
                   "a2a_discover_hermes",
                   "a2a_send_hermes",
                   "a2a_discover",
                   "a2a_send",
                   "browser_*"});
    case ToolProfile::Full:
    case ToolProfile::Custom:
      return {"*"};
  }
  return {};
}

ManifestCapabilities profile_implied_capabilities(ToolProfile p) {
  std::vector<std::string> tools = profile_tools(p);
  auto prefixed = [](std::string_view prefix) {
    return [prefix](const std::string& t) { return t.starts_with(prefix); };
  };
  bool web = any_entry(tools, prefixed("web_"));
  bool shell = any_entry(tools, [](const std::string& t) { return t == "shell_exec"; });
  bool agent = any_entry(tools, prefixed("agent_"));
  bool memory = any_entry(tools, prefixed("memory_"));

  ManifestCapabilities caps;
  if (web) caps.network = {"*"};
  caps.tools = std::move(tools);
  caps.memory_read = {memory ? "*" : "self.*"};
  caps.memory_write = {"self.*"};
  caps.agent_spawn = agent;
  if (agent) caps.agent_message = {"*"};
  if (shell) caps.shell = {"*"};
  return caps;
}

std::vector<ToolDefinition> filter_tools(AgentMode mode, std::vector<ToolDefinition> tools) {
  switch (mode) {
    case AgentMode::Observe:
      return {};
    case AgentMode::Assist:
      std::erase_if(tools, [](const ToolDefinition& t) {
        return std::find(kAssistTools.begin(), kAssistTools.end(), t.name) == kAssistTools.end();
      });
      return tools;
    case AgentMode::Full:
      return tools;
  }
  return tools;
}

}  // namespace kestovan::types

namespace kestovan::base {

DecodeStatus Codec<types::ToolProfile>::read(const Value& v, types::ToolProfile& out) {
  constexpr std::size_t n = EnumNames<types::ToolProfile>::names.size();
  if (v.kind == ValueKind::UInt) {
    if (v.uint_value >= n) return std::unexpected(invalid_value(v, "variant index 0 <= i < 7"));
    out = static_cast<types::ToolProfile>(v.uint_value);
    return {};
  }
  if (v.kind == ValueKind::String || v.kind == ValueKind::Binary) {
    if (auto p = enum_from_string<types::ToolProfile>(v.text)) {
      out = *p;
      return {};
    }
    auto texts = enum_texts<types::ToolProfile>();
    return std::unexpected(std::move(unknown_variant(v.text, texts)).at(v));
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

}  // namespace kestovan::base
