#include "routes/agent_toml.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_log.hpp"
#include "kestovan/api/routes/config_values.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::api::routes {

namespace fs = std::filesystem;
using base::Value;

std::optional<fs::path> agent_toml_path(const fs::path& home, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return home / "agents" / std::string(name) / "agent.toml";
}

namespace {

void sort_tables(Value& v) {
  if (v.is_map()) {
    std::stable_sort(v.entries.begin(), v.entries.end(),
                     [](const auto& a, const auto& b) { return a.first.text < b.first.text; });
    for (auto& [k, child] : v.entries) sort_tables(child);
  } else if (v.is_array()) {
    for (auto& item : v.items) sort_tables(item);
  }
}

// The table under `key`, created when absent; nothing when the key holds something else.
Value* table_at(Value& root, std::string_view key) {
  Value* t = root.find(key);
  if (!t) {
    set_toml_key(root, key, Value::map());
    t = root.find(key);
  }
  return t && t->is_map() ? t : nullptr;
}

// Copies `key` from the manifest's own TOML form; absent there, the key is removed.
void copy_from_full(Value& root, const Value& full, std::string_view key, bool tables_only = false) {
  const Value* v = full.find(key);
  if (!v) {
    remove_toml_key(root, key);
    return;
  }
  if (tables_only && !v->is_map()) return;
  set_toml_key(root, key, *v);
}

}  // namespace

std::optional<std::string> patch_agent_toml_text(std::string_view text, const types::AgentEntry& entry,
                                                 AgentTomlScope scope) {
  auto parsed = base::parse_toml(text);
  if (!parsed || !parsed->is_map()) return std::nullopt;
  Value root = std::move(*parsed);
  const auto& m = entry.manifest;
  // The manifest in its own file form gives the nested values exactly the shape the whole
  // file would give them.
  std::optional<Value> full;
  if (auto rendered = base::to_toml(m))
    if (auto reparsed = base::parse_toml(*rendered); reparsed && reparsed->is_map()) full = std::move(*reparsed);

  set_toml_key(root, "name", Value::from_string(m.name));
  set_toml_key(root, "description", Value::from_string(m.description));
  if (full) copy_from_full(root, *full, "profile");
  set_toml_opt_value(root, "pinned_model", m.pinned_model);

  if (Value* model = table_at(root, "model")) {
    set_toml_key(*model, "provider", Value::from_string(m.model.provider));
    set_toml_key(*model, "model", Value::from_string(m.model.model));
    set_toml_key(*model, "system_prompt", Value::from_string(m.model.system_prompt));
    set_toml_key(*model, "max_tokens", Value::from_uint(m.model.max_tokens));
    set_toml_key(*model, "temperature", Value::from_double(static_cast<double>(m.model.temperature)));
    set_toml_opt_value(*model, "api_key_env", m.model.api_key_env);
    set_toml_opt_value(*model, "base_url", m.model.base_url);
  }
  if (Value* identity = table_at(root, "identity")) {
    const auto& id = entry.identity;
    set_toml_opt_value(*identity, "emoji", id.emoji);
    set_toml_opt_value(*identity, "vibe", id.vibe);
    set_toml_opt_value(*identity, "archetype", id.archetype);
    set_toml_opt_value(*identity, "color", id.color);
    set_toml_opt_value(*identity, "avatar_url", id.avatar_url);
    set_toml_opt_value(*identity, "greeting_style", id.greeting_style);
  }
  if (m.autonomous)
    if (Value* autonomous = table_at(root, "autonomous"))
      set_toml_key(*autonomous, "max_iterations", Value::from_uint(m.autonomous->max_iterations));
  set_string_array_root(root, "skills", m.skills);
  set_string_array_root(root, "mcp_servers", m.mcp_servers);
  set_string_array_root(root, "tool_allowlist", m.tool_allowlist);
  set_string_array_root(root, "tool_blocklist", m.tool_blocklist);
  if (full) {
    copy_from_full(root, *full, "resources", true);
    copy_from_full(root, *full, "fallback_models");
    copy_from_full(root, *full, "routing", true);
  }
  set_string_array_root(root, "tags", m.tags);
  if (full) copy_from_full(root, *full, "priority");
  set_toml_key(root, "generate_identity_files", Value::from_bool(m.generate_identity_files));
  set_toml_key(root, "plix_runtime_engine", Value::from_bool(m.plix_runtime_engine));
  set_toml_opt_value(root, "workspace", m.workspace);
  if (m.metadata.empty()) {
    remove_toml_key(root, "metadata");
  } else {
    nlohmann::json meta(m.metadata);
    if (auto table = json_value_to_toml(meta)) set_toml_key(root, "metadata", std::move(*table));
  }
  // A replaced manifest carries sections no single-field route touches.
  if (scope == AgentTomlScope::WholeManifest && full)
    for (std::string_view key : {"module", "schedule", "capabilities", "tools", "exec_policy", "mission"})
      copy_from_full(root, *full, key);

  sort_tables(root);
  auto out = base::emit_toml(root);
  if (!out) return std::nullopt;
  return std::move(*out);
}

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void sync_agent_toml_for_kernel(const fs::path& home, const types::AgentEntry& entry, AgentTomlScope scope) {
  auto path = agent_toml_path(home, entry.name);
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    api_log()->warn("Failed to create agent directory for agent.toml sync path={} error={}",
                    path->parent_path().string(), ec.message());
    return;
  }
  auto current = read_text(*path);
  std::optional<std::string> patched;
  if (current) patched = patch_agent_toml_text(*current, entry, scope);
  if (current && !patched) {
    // Never leave an unreadable file behind the registry's back: keep it for the operator
    // and write the agent afresh.
    auto aside = path->string() + ".unparsable";
    fs::rename(*path, aside, ec);
    api_log()->warn("agent.toml could not be parsed; moved aside and rewritten path={} moved_to={}", path->string(),
                    aside);
    current.reset();
  }
  if (!current) {
    auto rendered = base::to_toml(entry.manifest);
    if (!rendered) {
      api_log()->warn("Failed to serialize manifest for agent.toml error={}", rendered.error());
      return;
    }
    patched = patch_agent_toml_text(*rendered, entry, scope);
    if (!patched) patched = std::move(*rendered);
  }
  if (current && *current == *patched) return;
  if (auto w = base::write_file_atomic(*path, *patched); !w) {
    api_log()->warn("Failed to write agent.toml after config patch: {} path={}", w.error().message(), path->string());
    return;
  }
  api_log()->debug("Wrote user edits back to agent.toml path={}", path->string());
}

}  // namespace kestovan::api::routes
