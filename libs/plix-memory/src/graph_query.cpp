#include "plix/memory/graph_query.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "store_sql.hpp"

namespace plix::memory {

using detail::sql_text;

namespace {

constexpr std::string_view kAgentCondition = " AND COALESCE(json_extract(payload, '$.agent_id'), '') = ?1";

std::expected<std::vector<TimedNode>, std::string> run_node_query(SqliteGraphStore& store, const std::string& sql,
                                                                  std::string_view agent_id,
                                                                  std::optional<std::int64_t> int_param,
                                                                  std::optional<std::string_view> text_param) {
  auto st = store.connection().cached(sql);
  if (!st) return std::unexpected(sql_text(st.error()));
  auto& s = **st;
  (void)s.bind_text(1, agent_id);
  if (int_param) (void)s.bind_int64(2, *int_param);
  if (text_param) (void)s.bind_text(2, *text_param);
  std::vector<TimedNode> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    auto text = s.column_text_strict(0);
    if (!text) return std::unexpected(sql_text(text.error()));
    auto node = detail::parse_payload(*text);
    if (!node) return std::unexpected(node.error());
    out.push_back(TimedNode{std::move(*node), s.column_count() > 1 ? s.column_int64(1) : 0});
  }
  return out;
}

std::vector<PlixMemoryNode> nodes_only(std::vector<TimedNode>&& rows) {
  std::vector<PlixMemoryNode> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.node));
  return out;
}

std::expected<std::vector<PlixMemoryNode>, std::string> plain(std::expected<std::vector<TimedNode>, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return nodes_only(std::move(*r));
}

// The episodes of the conversation or sharing one of the tags, in find_by_type's order (newest
// first, rows of one second in the order written): the store leaves the rest undecoded, and the
// selection below picks from these exactly as from all of them.
std::expected<std::vector<PlixMemoryNode>, std::string> candidate_episodes(GraphStore& store,
                                                                           std::string_view conversation_id,
                                                                           const std::vector<std::string>& tags) {
  auto* sqlite = dynamic_cast<SqliteGraphStore*>(&store);
  if (!sqlite) return store.find_by_type("episode");
  auto st = sqlite->connection().cached(
      "SELECT payload FROM plix_graph_nodes WHERE node_type = 'episode' AND ("
      "(?1 <> '' AND json_extract(payload, '$.node_type.conversation_id') = ?1) OR EXISTS ("
      "SELECT 1 FROM json_each(payload, '$.node_type.tags') AS t WHERE t.type = 'text' AND t.value IN "
      "(SELECT value FROM json_each(?2)))) ORDER BY timestamp DESC, rowid ASC");
  if (!st) return std::unexpected(sql_text(st.error()));
  auto& s = **st;
  (void)s.bind_text(1, conversation_id);
  (void)s.bind_text(2, kestovan::base::compact_json(nlohmann::json(tags)));
  return detail::read_payload_rows(s);
}

}  // namespace

std::expected<std::vector<PlixMemoryNode>, std::string> GraphQuery::persona_nodes() const {
  return plain(run_node_query(
      *store_, "SELECT payload FROM plix_graph_nodes WHERE node_type = 'persona'" + std::string(kAgentCondition),
      agent_id_, std::nullopt, std::nullopt));
}

std::expected<std::vector<PlixMemoryNode>, std::string> GraphQuery::active_patches() const {
  return plain(run_node_query(*store_,
                              "SELECT payload FROM plix_graph_nodes WHERE node_type = 'procedural'" +
                                  std::string(kAgentCondition) +
                                  " AND (json_extract(payload, '$.node_type.retired') IS NULL"
                                  " OR json_extract(payload, '$.node_type.retired') = 0"
                                  " OR CAST(json_extract(payload, '$.node_type.retired') AS TEXT) = 'false')",
                              agent_id_, std::nullopt, std::nullopt));
}

std::expected<std::vector<TimedNode>, std::string> GraphQuery::semantic_nodes() const {
  return run_node_query(
      *store_,
      "SELECT payload, timestamp FROM plix_graph_nodes WHERE node_type = 'semantic'" + std::string(kAgentCondition),
      agent_id_, std::nullopt, std::nullopt);
}

std::expected<std::vector<PlixMemoryNode>, std::string> GraphQuery::recent_episodes(std::int64_t limit) const {
  return plain(run_node_query(*store_,
                              "SELECT payload FROM plix_graph_nodes WHERE node_type = 'episode'" +
                                  std::string(kAgentCondition) + " ORDER BY timestamp DESC LIMIT ?2",
                              agent_id_, limit, std::nullopt));
}

std::expected<std::optional<PlixMemoryNode>, std::string> GraphQuery::latest_semantic_with_tag(
    std::string_view tag) const {
  auto rows = run_node_query(*store_,
                             "SELECT payload FROM plix_graph_nodes WHERE node_type = 'semantic'" +
                                 std::string(kAgentCondition) +
                                 " AND EXISTS (SELECT 1 FROM json_each(json_extract(payload, '$.node_type.tags')) j"
                                 " WHERE j.value = ?2) ORDER BY timestamp DESC, id DESC LIMIT 1",
                             agent_id_, std::nullopt, tag);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<PlixMemoryNode>{};
  return std::optional<PlixMemoryNode>(std::move(rows->front().node));
}

std::expected<std::vector<PlixMemoryNode>, std::string> GraphQuery::neighbors(const base::Uuid& id,
                                                                              std::string_view label) const {
  return store_->walk_edges(id, label);
}

std::expected<std::vector<EpisodicNode>, std::string> recall_task_scoped_episodes(
    GraphStore& store, std::string_view agent_id, std::optional<std::string_view> conversation_id,
    const std::vector<std::string>& tags, std::size_t limit) {
  const bool by_conversation = conversation_id && !conversation_id->empty();
  // Without a conversation or a tag to share no episode can match.
  if (!by_conversation && tags.empty()) return std::vector<EpisodicNode>{};
  auto nodes = candidate_episodes(store, by_conversation ? *conversation_id : std::string_view(), tags);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<const EpisodicNode*> conversation;
  std::vector<const EpisodicNode*> tagged;
  for (const auto& n : *nodes) {
    const auto* e = n.node_type.get_if<EpisodicNode>();
    if (!e || !(n.agent_id.empty() || n.agent_id == agent_id)) continue;
    if (by_conversation && e->conversation_id == *conversation_id) {
      conversation.push_back(e);
      continue;
    }
    if (tags.empty()) continue;
    const bool shares = std::any_of(e->tags.begin(), e->tags.end(), [&](const std::string& t) {
      return std::find(tags.begin(), tags.end(), t) != tags.end();
    });
    if (shares) tagged.push_back(e);
  }
  auto newest_first = [](const EpisodicNode* a, const EpisodicNode* b) { return a->timestamp > b->timestamp; };
  std::stable_sort(conversation.begin(), conversation.end(), newest_first);
  std::stable_sort(tagged.begin(), tagged.end(), newest_first);
  std::vector<const EpisodicNode*> picked = conversation;
  for (const auto* e : tagged) {
    if (picked.size() >= limit) break;
    const bool repeat =
        std::any_of(picked.begin(), picked.end(), [&](const EpisodicNode* p) { return p->turn_id == e->turn_id; });
    if (!repeat) picked.push_back(e);
  }
  if (picked.size() > limit) picked.resize(limit);
  std::vector<EpisodicNode> out;
  out.reserve(picked.size());
  for (const auto* e : picked) out.push_back(*e);
  return out;
}

}  // namespace plix::memory
