#include "kestovan/kernel/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;
using types::AgentEntry;
using types::AgentId;
using types::DuskwellError;

namespace {

KernelError not_found(const AgentId& id) { return DuskwellError::AgentNotFound(id.to_string()); }

}  // namespace

AgentRegistry AgentRegistry::with_agent_home(fs::path root) { return AgentRegistry(std::move(root)); }

std::optional<AgentEntry> AgentRegistry::get(const AgentId& id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool AgentRegistry::contains(const AgentId& id) const {
  std::shared_lock lock(mutex_);
  return entries_.contains(id);
}

bool AgentRegistry::visit(const AgentId& id, const std::function<void(const AgentEntry&)>& fn) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  fn(it->second);
  return true;
}

std::optional<AgentEntry> AgentRegistry::find_by_name(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto n = names_.find(std::string(name));
  if (n == names_.end()) return std::nullopt;
  auto it = entries_.find(n->second);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentEntry> AgentRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<AgentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

void AgentRegistry::for_each(const std::function<void(const AgentEntry&)>& fn) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, entry] : entries_) fn(entry);
}

std::optional<types::ResourceQuota> AgentRegistry::resources(const AgentId& id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.manifest.resources;
}

void AgentRegistry::append_lifecycle(std::string_view action, types::AgentMode mode) const {
  product_telemetry_jsonl::append_jsonl(root_, "agent_lifecycle.jsonl",
                                        nlohmann::json{{"action", action}, {"agent_mode", base::enum_to_string(mode)}});
}

void AgentRegistry::index_tags_locked(const AgentId& id, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) tags_[tag].push_back(id);
}

void AgentRegistry::unindex_tags_locked(const AgentId& id, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    auto it = tags_.find(tag);
    if (it != tags_.end()) std::erase(it->second, id);
  }
}

KernelResult<void> AgentRegistry::register_agent(AgentEntry entry) {
  const types::AgentMode mode = entry.mode;
  {
    std::unique_lock lock(mutex_);
    if (!names_.try_emplace(entry.name, entry.id).second)
      return std::unexpected(DuskwellError::AgentAlreadyExists(entry.name));
    index_tags_locked(entry.id, entry.tags);
    const AgentId id = entry.id;
    entries_.insert_or_assign(id, std::move(entry));
  }
  append_lifecycle("register", mode);
  return {};
}

KernelResult<AgentEntry> AgentRegistry::remove(const AgentId& id) {
  AgentEntry removed;
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::unexpected(not_found(id));
    removed = std::move(it->second);
    entries_.erase(it);
    names_.erase(removed.name);
    unindex_tags_locked(id, removed.tags);
  }
  append_lifecycle("remove", removed.mode);
  return removed;
}

void AgentRegistry::add_child(const AgentId& parent, const AgentId& child) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(parent);
  if (it != entries_.end()) it->second.children.push_back(child);
}

void AgentRegistry::remove_child(const AgentId& parent, const AgentId& child) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(parent);
  if (it == entries_.end()) return;
  auto& kids = it->second.children;
  kids.erase(std::remove(kids.begin(), kids.end(), child), kids.end());
}

// Children already on the path from the start count as leaves, so a cycle of parent links
// cannot recurse without end.
std::uint32_t AgentRegistry::subtree_height_locked(const AgentId& id, std::vector<AgentId>& path) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return 0;
  path.push_back(id);
  std::uint32_t height = 0;
  for (const AgentId& child : it->second.children) {
    const bool on_path = std::find(path.begin(), path.end(), child) != path.end();
    const std::uint32_t below = on_path ? 0 : subtree_height_locked(child, path);
    height = std::max(height, below + 1);
  }
  path.pop_back();
  return height;
}

std::uint32_t AgentRegistry::spawn_subtree_height(const AgentId& id) const {
  std::shared_lock lock(mutex_);
  std::vector<AgentId> path;
  return subtree_height_locked(id, path);
}

std::optional<std::uint32_t> AgentRegistry::spawn_height_if_add_leaf(const AgentId& parent) const {
  std::shared_lock lock(mutex_);
  if (!entries_.contains(parent)) return std::nullopt;
  std::vector<AgentId> path;
  return std::max<std::uint32_t>(1, subtree_height_locked(parent, path));
}

KernelResult<void> AgentRegistry::update(const AgentId& id, const std::function<void(AgentEntry&)>& change) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(not_found(id));
  change(it->second);
  it->second.last_active = base::Timestamp::now();
  return {};
}

void AgentRegistry::touch(const AgentId& id) {
  std::unique_lock lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) it->second.last_active = base::Timestamp::now();
}

KernelResult<void> AgentRegistry::set_state(const AgentId& id, types::AgentState state) {
  return update(id, [&](AgentEntry& e) { e.state = state; });
}

KernelResult<void> AgentRegistry::set_mode(const AgentId& id, types::AgentMode mode) {
  return update(id, [&](AgentEntry& e) { e.mode = mode; });
}

KernelResult<void> AgentRegistry::update_session_id(const AgentId& id, types::SessionId session) {
  return update(id, [&](AgentEntry& e) { e.session_id = session; });
}

KernelResult<void> AgentRegistry::update_identity(const AgentId& id, types::AgentIdentity identity) {
  return update(id, [&](AgentEntry& e) { e.identity = std::move(identity); });
}

KernelResult<void> AgentRegistry::record_turn_success(const AgentId& id, std::optional<std::uint64_t> latency_ms,
                                                      std::optional<std::string> fallback_note,
                                                      std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return update(id, [&](AgentEntry& e) {
    e.record_success(latency_ms, std::move(fallback_note), input_tokens, output_tokens, base::Timestamp::now());
  });
}

KernelResult<void> AgentRegistry::record_turn_failure(const AgentId& id, std::string error_summary) {
  return update(id, [&](AgentEntry& e) { e.record_failure(std::move(error_summary), base::Timestamp::now()); });
}

KernelResult<void> AgentRegistry::update_name(const AgentId& id, std::string new_name) {
  if (auto problem = agent_name_problem(new_name))
    return std::unexpected(DuskwellError::InvalidInput(
        fmt::format("agent name must be a single folder name: {} {}", base::utf8::debug_quoted(new_name), *problem)));

  // Held across the folder move: the name check, the move and the index update are one step.
  std::unique_lock lock(mutex_);
  if (auto taken = names_.find(new_name); taken != names_.end()) {
    if (taken->second == id) return {};
    return std::unexpected(DuskwellError::AgentAlreadyExists(new_name));
  }
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(not_found(id));
  AgentEntry& entry = it->second;
  if (entry.name == new_name) return {};

  const fs::path agents = root_ / "agents";
  const fs::path old_dir = agents / entry.name;
  const fs::path new_dir = agents / new_name;
  std::error_code ec;
  // Also without a folder of its own: the agent.toml left in a folder of that name (a killed
  // agent's, or a template) would otherwise become this agent's on the next write-back.
  if (fs::exists(fs::symlink_status(new_dir, ec)))
    return std::unexpected(
        DuskwellError::AgentAlreadyExists(fmt::format("agents/{} already exists on disk", new_name)));
  if (fs::is_directory(old_dir, ec)) {
    fs::rename(old_dir, new_dir, ec);
    if (ec)
      return std::unexpected(DuskwellError::Config(
          fmt::format("rename agent directory {} \u2192 {}: {}", entry.name, new_name, ec.message())));
  }

  const std::string old_name = entry.name;
  entry.name = new_name;
  entry.manifest.name = new_name;
  entry.last_active = base::Timestamp::now();
  names_.erase(old_name);
  names_.emplace(std::move(new_name), id);
  return {};
}

KernelResult<void> AgentRegistry::replace_manifest(const AgentId& id, types::AgentManifest manifest) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected(not_found(id));
  AgentEntry& entry = it->second;
  unindex_tags_locked(id, entry.tags);
  entry.tags = manifest.tags;
  entry.manifest = std::move(manifest);
  entry.last_active = base::Timestamp::now();
  index_tags_locked(id, entry.tags);
  return {};
}

KernelResult<void> AgentRegistry::update_model(const AgentId& id, std::string model) {
  return update(id, [&](AgentEntry& e) { e.manifest.model.model = std::move(model); });
}

KernelResult<void> AgentRegistry::update_model_provider_config(const AgentId& id, std::string model,
                                                               std::string provider,
                                                               std::optional<std::string> api_key_env,
                                                               std::optional<std::string> base_url) {
  return update(id, [&](AgentEntry& e) {
    auto& m = e.manifest.model;
    m.model = std::move(model);
    m.provider = std::move(provider);
    m.api_key_env = std::move(api_key_env);
    m.base_url = std::move(base_url);
  });
}

KernelResult<void> AgentRegistry::replace_model_config(const AgentId& id, types::ModelConfig model) {
  return update(id, [&](AgentEntry& e) { e.manifest.model = std::move(model); });
}

KernelResult<void> AgentRegistry::update_system_prompt(const AgentId& id, std::string prompt) {
  return update(id, [&](AgentEntry& e) { e.manifest.model.system_prompt = std::move(prompt); });
}

KernelResult<void> AgentRegistry::update_fallback_models(const AgentId& id, std::vector<types::FallbackModel> models) {
  return update(id, [&](AgentEntry& e) { e.manifest.fallback_models = std::move(models); });
}

KernelResult<void> AgentRegistry::update_description(const AgentId& id, std::string description) {
  return update(id, [&](AgentEntry& e) { e.manifest.description = std::move(description); });
}

KernelResult<void> AgentRegistry::update_skills(const AgentId& id, std::vector<std::string> skills) {
  return update(id, [&](AgentEntry& e) { e.manifest.skills = std::move(skills); });
}

KernelResult<void> AgentRegistry::update_mcp_servers(const AgentId& id, std::vector<std::string> servers) {
  return update(id, [&](AgentEntry& e) { e.manifest.mcp_servers = std::move(servers); });
}

KernelResult<void> AgentRegistry::update_tool_filters(const AgentId& id,
                                                      std::optional<std::vector<std::string>> allowlist,
                                                      std::optional<std::vector<std::string>> blocklist) {
  return update(id, [&](AgentEntry& e) {
    if (allowlist) e.manifest.tool_allowlist = std::move(*allowlist);
    if (blocklist) e.manifest.tool_blocklist = std::move(*blocklist);
  });
}

KernelResult<void> AgentRegistry::update_workspace(const AgentId& id, std::optional<std::string> workspace) {
  return update(id, [&](AgentEntry& e) { e.manifest.workspace = std::move(workspace); });
}

KernelResult<void> AgentRegistry::update_resources(const AgentId& id, std::optional<double> max_cost_per_hour_usd,
                                                   std::optional<double> max_cost_per_day_usd,
                                                   std::optional<double> max_cost_per_month_usd,
                                                   std::optional<std::uint64_t> max_llm_tokens_per_hour) {
  return update(id, [&](AgentEntry& e) {
    auto& r = e.manifest.resources;
    if (max_cost_per_hour_usd) r.max_cost_per_hour_usd = *max_cost_per_hour_usd;
    if (max_cost_per_day_usd) r.max_cost_per_day_usd = *max_cost_per_day_usd;
    if (max_cost_per_month_usd) r.max_cost_per_month_usd = *max_cost_per_month_usd;
    if (max_llm_tokens_per_hour) r.max_llm_tokens_per_hour = *max_llm_tokens_per_hour;
  });
}

KernelResult<void> AgentRegistry::update_max_iterations(const AgentId& id, std::uint32_t max_iterations) {
  return update(id, [&](AgentEntry& e) {
    if (!e.manifest.autonomous) {
      types::AutonomousConfig fresh;
      fresh.quiet_hours.reset();
      fresh.heartbeat_channel.reset();
      fresh.heartbeat_interval_secs = 30;
      fresh.max_restarts = 10;
      e.manifest.autonomous = std::move(fresh);
    }
    e.manifest.autonomous->max_iterations = max_iterations;
  });
}

KernelResult<void> AgentRegistry::update_plix_runtime_engine(const AgentId& id, bool enabled) {
  return update(id, [&](AgentEntry& e) { e.manifest.plix_runtime_engine = enabled; });
}

KernelResult<void> AgentRegistry::update_native_planner_mode(const AgentId& id, bool enabled) {
  return update(id, [&](AgentEntry& e) { e.manifest.metadata["planner_mode"] = enabled ? "on" : "off"; });
}

}  // namespace kestovan::kernel
