#pragma once
// AgentRegistry: the in-memory table of the agents that exist in this process, reachable by
// id and by name, with the parent/child links, the turn statistics and one telemetry line
// per registration and removal. Saving manifests and database rows is the caller's job;
// the registry only moves an agent's folder when it is renamed.
//
// Thread-safe; entries are handed out as copies. Every successful update also sets the
// entry's last-active time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestovan/kernel/error.hpp"
#include "kestovan/types/agent_entry.hpp"

namespace kestovan::kernel {

class AgentRegistry {
 public:
  // An empty registry over the data home `root` (agent folders live in root/agents).
  static AgentRegistry with_agent_home(std::filesystem::path root);
  explicit AgentRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<types::AgentEntry> get(const types::AgentId& id) const;
  // Whether the agent is registered, without copying its entry.
  bool contains(const types::AgentId& id) const;
  // Visits the agent's entry under the read lock, without a copy; false for an unknown id.
  // `fn` must not call back into the registry.
  bool visit(const types::AgentId& id, const std::function<void(const types::AgentEntry&)>& fn) const;
  std::optional<types::AgentEntry> find_by_name(std::string_view name) const;
  std::vector<types::AgentEntry> list() const;
  // Visits every entry in list()'s order under the registry's read lock, without copies;
  // `fn` must not call back into the registry.
  void for_each(const std::function<void(const types::AgentEntry&)>& fn) const;
  // The agent's resource quota alone, without copying its entry.
  std::optional<types::ResourceQuota> resources(const types::AgentId& id) const;

  // Fails with "Agent already exists: {name}" when the name is taken; the name check and
  // its reservation are one step.
  KernelResult<void> register_agent(types::AgentEntry entry);
  KernelResult<types::AgentEntry> remove(const types::AgentId& id);

  // Appends `child` to the parent's children; an unknown parent is ignored.
  void add_child(const types::AgentId& parent, const types::AgentId& child);
  // Takes `child` out of the parent's children; an unknown parent is ignored.
  void remove_child(const types::AgentId& parent, const types::AgentId& child);
  // 0 for an unknown or childless agent, else 1 + the largest child height.
  std::uint32_t spawn_subtree_height(const types::AgentId& id) const;
  // The parent's height once one more leaf child is added; none for an unknown parent.
  std::optional<std::uint32_t> spawn_height_if_add_leaf(const types::AgentId& parent) const;

  // Stamps the agent's last-active time; an unknown id does nothing.
  void touch(const types::AgentId& id);
  KernelResult<void> set_state(const types::AgentId& id, types::AgentState state);
  KernelResult<void> set_mode(const types::AgentId& id, types::AgentMode mode);
  KernelResult<void> update_session_id(const types::AgentId& id, types::SessionId session);
  KernelResult<void> update_identity(const types::AgentId& id, types::AgentIdentity identity);
  KernelResult<void> record_turn_success(const types::AgentId& id, std::optional<std::uint64_t> latency_ms,
                                         std::optional<std::string> fallback_note, std::uint64_t input_tokens,
                                         std::uint64_t output_tokens);
  KernelResult<void> record_turn_failure(const types::AgentId& id, std::string error_summary);

  // Renames the agent and moves agents/<old> to agents/<new> when that folder exists. A
  // name that is not one folder-name component is refused before anything is touched.
  KernelResult<void> update_name(const types::AgentId& id, std::string new_name);
  // Replaces the manifest and the tag list (from its `tags`); the name index stays.
  KernelResult<void> replace_manifest(const types::AgentId& id, types::AgentManifest manifest);

  KernelResult<void> update_model(const types::AgentId& id, std::string model);
  KernelResult<void> update_model_provider_config(const types::AgentId& id, std::string model, std::string provider,
                                                  std::optional<std::string> api_key_env,
                                                  std::optional<std::string> base_url);
  KernelResult<void> replace_model_config(const types::AgentId& id, types::ModelConfig model);
  KernelResult<void> update_system_prompt(const types::AgentId& id, std::string prompt);
  KernelResult<void> update_fallback_models(const types::AgentId& id, std::vector<types::FallbackModel> models);
  KernelResult<void> update_description(const types::AgentId& id, std::string description);
  KernelResult<void> update_skills(const types::AgentId& id, std::vector<std::string> skills);
  KernelResult<void> update_mcp_servers(const types::AgentId& id, std::vector<std::string> servers);
  // An absent list leaves that list as it was.
  KernelResult<void> update_tool_filters(const types::AgentId& id, std::optional<std::vector<std::string>> allowlist,
                                         std::optional<std::vector<std::string>> blocklist);
  KernelResult<void> update_workspace(const types::AgentId& id, std::optional<std::string> workspace);
  // Each limit only when given.
  KernelResult<void> update_resources(const types::AgentId& id, std::optional<double> max_cost_per_hour_usd,
                                      std::optional<double> max_cost_per_day_usd,
                                      std::optional<double> max_cost_per_month_usd,
                                      std::optional<std::uint64_t> max_llm_tokens_per_hour);
  // Creates the `autonomous` table with its defaults when the manifest has none.
  KernelResult<void> update_max_iterations(const types::AgentId& id, std::uint32_t max_iterations);
  KernelResult<void> update_plix_runtime_engine(const types::AgentId& id, bool enabled);
  // Metadata "planner_mode" = "on" or "off".
  KernelResult<void> update_native_planner_mode(const types::AgentId& id, bool enabled);

  const std::filesystem::path& root() const { return root_; }

 private:
  KernelResult<void> update(const types::AgentId& id, const std::function<void(types::AgentEntry&)>& change);
  void append_lifecycle(std::string_view action, types::AgentMode mode) const;
  std::uint32_t subtree_height_locked(const types::AgentId& id, std::vector<types::AgentId>& path) const;
  void unindex_tags_locked(const types::AgentId& id, const std::vector<std::string>& tags);
  void index_tags_locked(const types::AgentId& id, const std::vector<std::string>& tags);

  std::filesystem::path root_;
  // One lock over the three maps: a name reservation, a rename with its folder move and a
  // tag re-index are each seen whole.
  mutable std::shared_mutex mutex_;
  std::unordered_map<types::AgentId, types::AgentEntry> entries_;
  std::unordered_map<std::string, types::AgentId> names_;
  std::unordered_map<std::string, std::vector<types::AgentId>> tags_;
};

}  // namespace kestovan::kernel
