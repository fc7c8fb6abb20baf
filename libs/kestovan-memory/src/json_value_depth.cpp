#include "kestovan/memory/json_value_depth.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kestovan::memory::json_value_depth {

std::uint64_t json_value_max_depth(const nlohmann::json& value) {
  std::vector<std::pair<const nlohmann::json*, std::uint64_t>> stack;
  stack.emplace_back(&value, 1);
  std::uint64_t max_depth = 0;
  std::uint64_t visited = 0;
  while (!stack.empty()) {
    if (visited >= kMaxJsonNodes) return kMaxJsonDepth + 1;
    auto [v, depth] = stack.back();
    stack.pop_back();
    ++visited;
    if (depth > max_depth) max_depth = depth;
    if (v->is_array() || v->is_object()) {
      for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
    }
  }
  return max_depth;
}

std::uint64_t raw_json_bracket_nesting_depth(std::string_view text) {
  std::uint64_t level = 0;
  std::uint64_t max_level = 0;
  bool in_string = false;
  bool escape = false;
  for (char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        ++level;
        if (level > max_level) max_level = level;
        break;
      case ']':
      case '}':
        if (level > 0) --level;
        break;
      default: break;
    }
  }
  return max_level;
}

nlohmann::json depth_exceeded_marker() {
  nlohmann::json marker = nlohmann::json::object();
  marker["truncation"] = "json_depth_exceeded";
  marker["max_depth_allowed"] = kMaxJsonDepth;
  return marker;
}

nlohmann::json clone_json_value_within_depth_limit(const nlohmann::json& value) {
  if (json_value_max_depth(value) > kMaxJsonDepth) return depth_exceeded_marker();
  return value;  // within 48 levels the library's recursive copy is safe
}

}  // namespace kestovan::memory::json_value_depth
