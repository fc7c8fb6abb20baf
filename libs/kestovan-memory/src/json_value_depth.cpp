#include "kestovan/memory/json_value_depth.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/base/json_depth.hpp"

namespace kestovan::memory::json_value_depth {

std::uint64_t json_value_max_depth(const nlohmann::json& value) {
  return base::json_depth(value, kMaxJsonNodes).value_or(kMaxJsonDepth + 1);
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
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++level;
        if (level > max_level) max_level = level;
        break;
      case ']':
      case '}':
        if (level > 0) --level;
        break;
      default:
        break;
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
  if (base::json_too_deep(value, kMaxJsonDepth, kMaxJsonNodes)) return depth_exceeded_marker();
  return value;  // within 48 levels the library's recursive copy is safe
}

}  // namespace kestovan::memory::json_value_depth
