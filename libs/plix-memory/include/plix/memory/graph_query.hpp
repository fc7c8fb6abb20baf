#pragma once
// Typed read-only questions about one agent's nodes, and the task-scoped episode recall.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plix/memory/store.hpp"

namespace plix::memory {

// A node with the sort time of its row.
struct TimedNode {
  PlixMemoryNode node;
  std::int64_t timestamp = 0;
};

class GraphQuery {
 public:
  GraphQuery(SqliteGraphStore& store, std::string agent_id) : store_(&store), agent_id_(std::move(agent_id)) {}

  const std::string& agent_id() const { return agent_id_; }

  std::expected<std::vector<PlixMemoryNode>, std::string> persona_nodes() const;
  // Procedural nodes whose "retired" is absent, null, false or "false".
  std::expected<std::vector<PlixMemoryNode>, std::string> active_patches() const;
  // The agent's facts, each with its row's timestamp.
  std::expected<std::vector<TimedNode>, std::string> semantic_nodes() const;
  // Newest first; a negative limit returns them all.
  std::expected<std::vector<PlixMemoryNode>, std::string> recent_episodes(std::int64_t limit) const;
  std::expected<std::optional<PlixMemoryNode>, std::string> latest_semantic_with_tag(std::string_view tag) const;
  std::expected<std::vector<PlixMemoryNode>, std::string> neighbors(const base::Uuid& id, std::string_view label) const;

 private:
  SqliteGraphStore* store_;
  std::string agent_id_;
};

// Episodes of the conversation, then episodes sharing a tag, newest first within each group.
std::expected<std::vector<EpisodicNode>, std::string> recall_task_scoped_episodes(
    GraphStore& store, std::string_view agent_id, std::optional<std::string_view> conversation_id,
    const std::vector<std::string>& tags, std::size_t limit);

}  // namespace plix::memory
