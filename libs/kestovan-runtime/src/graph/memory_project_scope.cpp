#include "kestovan/runtime/graph/memory_project_scope.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::runtime::graph::memory_project_scope {

namespace {

std::optional<std::string> trimmed_text(std::string_view text) {
  const std::string_view t = base::utf8::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

bool env_plix_memory_project_scope() {
  const char* v = std::getenv("PLIX_MEMORY_PROJECT_SCOPE");
  if (v == nullptr || !base::utf8::is_valid(v)) return false;
  const std::string s = base::ascii_lower(base::utf8::trim(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::optional<std::string> effective_memory_project_id(const types::AgentManifest& manifest) {
  if (!env_plix_memory_project_scope()) return std::nullopt;
  auto it = manifest.metadata.find("project_id");
  if (it == manifest.metadata.end() || !it->second.is_string()) return std::nullopt;
  return trimmed_text(it->second.get_ref<const std::string&>());
}

std::optional<std::string> memory_project_id_from_process_env() {
  if (!env_plix_memory_project_scope()) return std::nullopt;
  const char* v = std::getenv("PLIX_MEMORY_PROJECT_ID");
  if (v == nullptr || !base::utf8::is_valid(v)) return std::nullopt;
  return trimmed_text(v);
}

void apply_memory_project_id_to_node(plix::memory::PlixMemoryNode& node, std::optional<std::string_view> project_id) {
  if (!project_id) return;
  if (auto t = trimmed_text(*project_id)) node.project_id = std::move(*t);
}

}  // namespace kestovan::runtime::graph::memory_project_scope
