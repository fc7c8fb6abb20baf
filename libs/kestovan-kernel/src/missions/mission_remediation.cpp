#include "kestovan/kernel/mission_remediation.hpp"

#include <fmt/format.h>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "plix/memory/node.hpp"
#include "plix/memory/store.hpp"

namespace kestovan::kernel::mission_remediation {

std::expected<void, std::string> record_project_local_skill_load(std::string_view agent_id, std::string_view skill,
                                                                 const std::filesystem::path& folder,
                                                                 const std::filesystem::path& home) {
  auto path = runtime::graph::db_path_in(home, agent_id);
  if (!path) return std::unexpected(path.error());
  auto store = plix::memory::SqliteGraphStore::open(path->string());
  if (!store) return std::unexpected(store.error());
  auto node = plix::memory::PlixMemoryNode::new_fact(fmt::format("Project-local skill loaded: {}", skill),
                                                     base::Uuid::v4(), 0.55F);
  node.agent_id = std::string(agent_id);
  if (auto* fact = node.node_type.get_if<plix::memory::SemanticNode>()) {
    const std::string folder_text = base::utf8::sanitize(folder.string());
    fact->tags = {"skill:project-local", fmt::format("skill:{}", skill),
                  fmt::format("cwd:{}", base::sha256_hex(folder_text).substr(0, 12))};
  }
  return plix::memory::persist_node((*store)->connection(), node);
}

}  // namespace kestovan::kernel::mission_remediation
