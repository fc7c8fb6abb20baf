// The four PLIX MCP texts of a turn: the agent's graph-memory facts, which survive restarts
// and carry over to new chats, win over the chat session's cached texts.

#include <filesystem>
#include <system_error>

#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "kestovan/runtime/mcp/mcp_plix_session.hpp"
#include "plix/memory/graph_query.hpp"
#include "plix/memory/store.hpp"

namespace kestovan::runtime::mcp::mcp_plix_session {

namespace {

std::optional<std::string> read_plix_fact(std::string_view agent_id, std::string_view tag) {
  auto path = graph::db_path(agent_id);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::nullopt;
  auto store = plix::memory::SqliteGraphStore::open(path->string());
  if (!store) return std::nullopt;
  plix::memory::GraphQuery query(**store, std::string(agent_id));
  auto node = query.latest_semantic_with_tag(tag);
  if (!node || !*node) return std::nullopt;
  if (const auto* fact = (*node)->node_type.get_if<plix::memory::SemanticNode>()) return fact->fact;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_capabilities_digest_from_graph(std::string_view agent_id) {
  return read_plix_fact(agent_id, kCapabilitiesFactTag);
}
std::optional<std::string> read_recommended_next_from_graph(std::string_view agent_id) {
  return read_plix_fact(agent_id, kRecommendedNextFactTag);
}
std::optional<std::string> read_wizard_state_from_graph(std::string_view agent_id) {
  return read_plix_fact(agent_id, kWizardStateFactTag);
}

PlixPromptExtras resolve_plix_mcp_prompt_extras(const types::SessionId& session,
                                                std::optional<std::string_view> agent_id) {
  PlixPromptExtras graph;
  if (agent_id) {
    graph.capabilities_digest = read_capabilities_digest_from_graph(*agent_id);
    graph.recommended_next_echo = read_recommended_next_from_graph(*agent_id);
    graph.wizard_hint = read_wizard_state_from_graph(*agent_id);
  }
  PlixPromptExtras out = session_prompt_extras(session);
  if (graph.capabilities_digest) out.capabilities_digest = std::move(graph.capabilities_digest);
  if (graph.recommended_next_echo) out.recommended_next_echo = std::move(graph.recommended_next_echo);
  if (graph.wizard_hint) out.wizard_hint = std::move(graph.wizard_hint);
  return out;
}

}  // namespace kestovan::runtime::mcp::mcp_plix_session
