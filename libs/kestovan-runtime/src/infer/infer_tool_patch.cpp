#include "kestovan/runtime/infer/infer_tool_patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/env.hpp"
#include "tessik/provider_api/infer_session.hpp"

namespace kestovan::runtime::infer_tool_patch {

namespace {

// The variable when it is set and valid UTF-8.
std::optional<std::string> utf8_env(std::string_view name) {
  auto value = env_var(name);
  if (!value || !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::vector<std::string> gate_patterns() {
  if (auto value = utf8_env("TESSIK_INFER_D_GATE_PATTERNS"); value && !base::utf8::trim(*value).empty()) {
    std::vector<std::string> out;
    std::string_view rest = *value;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = base::utf8::trim(rest.substr(0, comma));
      if (!piece.empty()) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    return out;
  }
  return {".plix", "plix", "mcp_plix", "mcp_plix_"};
}

bool has_word(std::string_view lowered, std::string_view word) {
  auto word_char = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  std::size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && !word_char(static_cast<unsigned char>(lowered[i]))) ++i;
    const std::size_t start = i;
    while (i < lowered.size() && word_char(static_cast<unsigned char>(lowered[i]))) ++i;
    if (lowered.substr(start, i - start) == word) return true;
  }
  return false;
}

tpa::ToolPatch deterministic_patch() {
  tpa::ToolPatch patch;
  patch.mode = tpa::ToolPatchMode::Deterministic;
  return patch;
}

// The pool's names the deterministic patch resolves to, pool order and repeats kept; none when
// the resolution fails.
std::optional<std::vector<std::string>> deterministic_pool(const std::vector<std::string>& pool,
                                                           const std::optional<tpa::WorkflowStickyState>& sticky) {
  tpa::InferRequest stub = infer_request_registry_stub(pool);
  stub.sticky_workflow = sticky;
  auto resolved = tpa::resolve_tool_patch_allowlist(stub, deterministic_patch());
  if (!resolved) return std::nullopt;
  const std::set<std::string> keep(resolved->begin(), resolved->end());
  std::vector<std::string> out;
  for (const auto& name : pool)
    if (keep.contains(name)) out.push_back(name);
  return out;
}

}  // namespace

std::optional<tpa::WorkflowStickyState> parse_sticky_workflow_json(const std::optional<nlohmann::json>& stored) {
  // Only an object is a sticky workflow; the records' positional array form is not taken here.
  if (!stored || !stored->is_object()) return std::nullopt;
  auto parsed = base::from_json_value<tpa::WorkflowStickyState>(*stored);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

tpa::InferRequest infer_request_registry_stub(const std::vector<std::string>& names) {
  tpa::InferRequest stub;
  stub.request_id = base::Uuid();
  for (const auto& name : names) stub.constraints.tool_contracts.push_back(tpa::ToolContract{name, std::nullopt});
  return stub;
}

void apply_sticky_ceiling_to_pool(std::vector<std::string>& pool,
                                  const std::optional<tpa::WorkflowStickyState>& sticky) {
  if (!sticky || !sticky->enabled || sticky->tool_names.empty()) return;
  const auto& allowed = sticky->tool_names;
  std::erase_if(pool, [&](const std::string& name) {
    return std::find(allowed.begin(), allowed.end(), name) == allowed.end();
  });
}

bool infer_d_gate_matches_user_text(std::string_view text) {
  const std::string lowered = base::ascii_lower(text);
  for (const auto& raw : gate_patterns()) {
    const std::string pattern = base::ascii_lower(base::utf8::trim(raw));
    if (pattern.empty()) continue;
    if (pattern == "plix" ? has_word(lowered, pattern) : lowered.find(pattern) != std::string::npos) return true;
  }
  return false;
}

bool infer_tool_patch_disabled_via_env() {
  auto value = utf8_env("TESSIK_INFER_TOOL_PATCH");
  if (!value) return false;
  const std::string v = base::ascii_lower(base::utf8::trim(*value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

NativeToolPatch compute_native_infer_tool_patch(const tpa::InferRequest& request,
                                                const std::vector<std::string>& names) {
  NativeToolPatch out;
  out.tool_names = names;
  apply_sticky_ceiling_to_pool(out.tool_names, request.sticky_workflow);
  if (infer_tool_patch_disabled_via_env()) return out;
  auto latest = std::find_if(request.messages.rbegin(), request.messages.rend(),
                             [](const tpa::ChatMessage& m) { return m.role == "user"; });
  if (latest == request.messages.rend() || !infer_d_gate_matches_user_text(latest->content)) return out;
  auto narrowed = deterministic_pool(out.tool_names, request.sticky_workflow);
  if (!narrowed) return out;
  out.tool_names = std::move(*narrowed);
  out.tool_patch = deterministic_patch();
  return out;
}

std::vector<std::string> effective_legacy_tool_allowlist(bool strip, const std::vector<std::string>& names,
                                                         std::string_view user_text,
                                                         const std::optional<std::vector<std::string>>& active_patch,
                                                         const std::optional<tpa::WorkflowStickyState>& sticky) {
  if (strip) return {};
  std::vector<std::string> pool = names;
  if (active_patch)
    std::erase_if(pool, [&](const std::string& name) {
      return std::find(active_patch->begin(), active_patch->end(), name) == active_patch->end();
    });
  apply_sticky_ceiling_to_pool(pool, sticky);
  if (infer_tool_patch_disabled_via_env() || !infer_d_gate_matches_user_text(user_text)) return pool;
  auto narrowed = deterministic_pool(pool, sticky);
  return narrowed ? std::move(*narrowed) : pool;
}

std::vector<types::ToolDefinition> filter_tool_definitions_by_allow(
    std::span<const types::ToolDefinition> definitions, const std::vector<std::string>& allow) {
  std::vector<types::ToolDefinition> out;
  for (const auto& d : definitions)
    if (std::find(allow.begin(), allow.end(), d.name) != allow.end()) out.push_back(d);
  return out;
}

std::expected<std::vector<std::string>, std::string> RegistryToolPatch::default_patch_allowlist(
    std::span<const types::ToolDefinition> tools) const {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  auto resolved = tpa::resolve_tool_patch_allowlist(infer_request_registry_stub(names), tpa::ToolPatch{});
  if (resolved) return std::move(*resolved);
  const auto& e = resolved.error();
  return std::unexpected(e.kind == tpa::ToolPatchError::Kind::UnknownProfile
                             ? fmt::format("unknown tool profile '{}'", e.name)
                             : fmt::format("unknown tool '{}'", e.name));
}

const agent_loop::InferToolPatch& registry_tool_patch() {
  static const RegistryToolPatch patch;
  return patch;
}

const NamedProfiles& named_floor_profiles() {
  static const NamedProfiles profiles = [] {
    const std::vector<std::string> deterministic(tessik::provider_api::DETERMINISTIC_MODE_TOOLS.begin(),
                                                 tessik::provider_api::DETERMINISTIC_MODE_TOOLS.end());
    return NamedProfiles{
        {"REPO_READ_FLOOR", {"file_read", "file_list", "document_extract", "github_subtree_download"}},
        {"CODE_DEBUG_FLOOR", deterministic},
        {"PLIX_DETERMINISTIC_FLOOR", deterministic},
        {"WEB_RESEARCH_FLOOR", {"web_search", "web_fetch", "mcp_resource_read"}},
        {"BROWSER_FLOOR",
         {"browser_navigate", "browser_click", "browser_click_text", "browser_type", "browser_fill",
          "browser_screenshot", "browser_read_page", "browser_snapshot", "browser_close", "browser_scroll",
          "browser_wait", "browser_run_js", "browser_back", "browser_session_start", "browser_session_status"}},
        {"FILE_TRANSFORM_FLOOR",
         {"file_read", "file_list", "file_write", "apply_patch", "document_extract", "spreadsheet_build"}},
        {"ORCHESTRATION_FLOOR",
         {"agent_send", "agent_spawn", "agent_delegate", "agent_map_reduce", "agent_supervise", "agent_coordinate",
          "agent_list", "agent_kill", "agent_find", "agent_find_capabilities", "agent_pool_list", "agent_pool_spawn",
          "task_post", "task_claim", "task_complete", "task_list", "orchestration_shared_merge", "event_publish"}},
        {"COMMS_FLOOR",
         {"channel_send", "channel_stream", "email_send", "email_read", "email_search", "email_reply", "email_draft",
          "a2a_discover", "a2a_send", "hermes_a2a_status", "a2a_discover_hermes", "a2a_send_hermes"}},
        {"SCHEDULING_FLOOR",
         {"schedule_create", "schedule_action_create", "schedule_list", "schedule_delete", "cron_create", "cron_list",
          "cron_cancel"}},
        {"MEDIA_FLOOR",
         {"media_describe", "media_transcribe", "image_analyze", "image_generate", "speech_to_text", "text_to_speech",
          "location_get"}},
        {"KNOWLEDGE_FLOOR",
         {"knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "memory_store", "memory_recall",
          "memory_list"}},
        {"SYSTEM_OPS_FLOOR",
         {"shell_exec", "docker_exec", "process_start", "process_poll", "process_write", "process_kill", "process_list",
          "script_run", "script_detect", "workspace_actions_list", "workspace_action_set", "workspace_action_delete",
          "workspace_action"}},
        {"MISSION_FLOOR",
         {"mission_dispatch", "mission_handoff_record", "mission_assertion_check", "git_snapshot", "git_rollback"}},
    };
  }();
  return profiles;
}

}  // namespace kestovan::runtime::infer_tool_patch
