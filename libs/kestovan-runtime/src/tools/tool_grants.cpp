#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "kestovan/runtime/tools/tool_policy.hpp"
#include "kestovan/types/tool_compat.hpp"

namespace kestovan::runtime::tools {

namespace {

memory::OneTimeToolGrant* first_live_grant(GrantStore& store, std::string_view tool_name) {
  auto it = std::find_if(store.grants.begin(), store.grants.end(),
                         [&](const memory::OneTimeToolGrant& g) { return !g.consumed && g.tool_name == tool_name; });
  return it == store.grants.end() ? nullptr : &*it;
}

}  // namespace

void record_one_time_grant(GrantStore& store, std::string_view tool_name, std::string_view tool_use_id,
                           bool keep_for_turn) {
  std::lock_guard lock(store.mutex);
  if (auto* live = first_live_grant(store, tool_name)) {
    if (keep_for_turn && !live->keep_for_turn) {
      live->keep_for_turn = true;
      live->tool_use_id = std::string(tool_use_id);
      live->granted_at = base::Timestamp::now();
    }
    return;
  }
  store.grants.push_back(memory::OneTimeToolGrant{.tool_name = std::string(tool_name),
                                                  .tool_use_id = std::string(tool_use_id),
                                                  .granted_at = base::Timestamp::now(),
                                                  .keep_for_turn = keep_for_turn,
                                                  .consumed = false});
}

bool store_has_active_grant(GrantStore& store, std::string_view tool_name) {
  std::lock_guard lock(store.mutex);
  return first_live_grant(store, tool_name) != nullptr;
}

void consume_one_time_grant_if_once(GrantStore& store, std::string_view tool_name) {
  std::lock_guard lock(store.mutex);
  if (auto* live = first_live_grant(store, tool_name); live && !live->keep_for_turn) live->consumed = true;
}

bool is_real_resolvable_tool(std::string_view tool_name, const SkillRegistry* skills) {
  if (types::is_known_duskwell_tool(tool_name)) return true;
  if (tool_name.size() >= 4 && (tool_name.starts_with("mcp_") || tool_name.starts_with("a2a_"))) return true;
  return skills != nullptr && skills->provides_tool(tool_name);
}

std::string tool_patch_mismatch_json(std::string_view tool_name, std::string_view detail) {
  // nlohmann's object keeps its keys sorted, which is the order the reply promises.
  nlohmann::json reply = {{"detail", detail}, {"error_kind", "tool_patch_mismatch"}, {"tool_name", tool_name}};
  return base::compact_json(reply);
}

std::vector<std::string> missing_required_schema_keys(const nlohmann::json& schema, const nlohmann::json& input) {
  std::vector<std::string> missing;
  if (!schema.is_object()) return missing;
  auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return missing;
  for (const auto& key : *required) {
    if (!key.is_string()) continue;
    const auto& name = key.get_ref<const std::string&>();
    if (!input.is_object() || !input.contains(name)) missing.push_back(name);
  }
  return missing;
}

}  // namespace kestovan::runtime::tools
