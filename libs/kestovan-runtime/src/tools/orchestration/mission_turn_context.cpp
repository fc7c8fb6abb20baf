#include "kestovan/runtime/tools/orchestration/mission_turn_context.hpp"

#include <map>
#include <mutex>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools::mission_turn_context {

namespace {

struct MissionMap {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
};

MissionMap& missions() {
  static MissionMap m;
  return m;
}

}  // namespace

void set(std::string_view agent_key, std::string_view mission_id, std::optional<std::string_view> feature_id) {
  if (base::utf8::trim(mission_id).empty()) return;
  Entry e{std::string(mission_id), std::nullopt};
  if (feature_id && !base::utf8::trim(*feature_id).empty()) e.feature_id = std::string(*feature_id);
  auto& m = missions();
  std::lock_guard lock(m.mu);
  m.entries.insert_or_assign(std::string(agent_key), std::move(e));
}

void clear(std::string_view agent_key) {
  auto& m = missions();
  std::lock_guard lock(m.mu);
  if (auto it = m.entries.find(agent_key); it != m.entries.end()) m.entries.erase(it);
}

std::optional<Entry> get(std::string_view agent_key) {
  auto& m = missions();
  std::lock_guard lock(m.mu);
  auto it = m.entries.find(agent_key);
  if (it == m.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestovan::runtime::tools::mission_turn_context
