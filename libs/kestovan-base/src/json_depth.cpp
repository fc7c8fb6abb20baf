#include "kestovan/base/json_depth.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace kestovan::base {

std::optional<std::uint64_t> json_depth(const nlohmann::json& j, std::uint64_t max_nodes) {
  std::vector<std::pair<const nlohmann::json*, std::uint64_t>> stack;
  stack.emplace_back(&j, 1);
  std::uint64_t max_depth = 0;
  std::uint64_t visited = 0;
  while (!stack.empty()) {
    if (visited >= max_nodes) return std::nullopt;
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

bool json_too_deep(const nlohmann::json& j, std::uint64_t limit, std::uint64_t max_nodes) {
  auto depth = json_depth(j, max_nodes);
  return !depth || *depth > limit;
}

std::size_t json_nesting(const nlohmann::json& j) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack;
  stack.emplace_back(&j, 0);
  std::size_t deepest = 0;
  while (!stack.empty()) {
    auto [v, above] = stack.back();
    stack.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    if (above + 1 > deepest) deepest = above + 1;
    for (const auto& child : *v) stack.emplace_back(&child, above + 1);
  }
  return deepest;
}

std::size_t json_text_nesting(std::string_view text) {
  std::size_t level = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level > deepest) deepest = level;
    } else if ((c == ']' || c == '}') && level > 0) {
      --level;
    }
  }
  return deepest;
}

}  // namespace kestovan::base
