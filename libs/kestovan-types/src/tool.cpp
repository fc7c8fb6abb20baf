#include "kestovan/types/tool.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <optional>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/value.hpp"

namespace kestovan::types {
namespace {

using json = nlohmann::json;

// Bounds on reference expansion: how many references may be open on one path, and
// how many may be inlined in one call. Real tool schemas stay far below both.
constexpr std::size_t kMaxRefDepth = 32;
constexpr std::size_t kMaxRefExpansions = 4096;
// Nesting beyond this is cut to the empty object schema, so hostile input cannot
// exhaust the stack of the recursive clean-up.
constexpr std::size_t kMaxSchemaDepth = 256;

constexpr std::array<std::string_view, 11> kDroppedKeys = {
    "$schema", "$id", "$ref", "$defs", "$comment", "title", "const", "default", "examples", "format",
    "additionalProperties",
};

bool is_dropped(std::string_view key) {
  return std::find(kDroppedKeys.begin(), kDroppedKeys.end(), key) != kDroppedKeys.end();
}

struct RefWalker {
  const json::object_t& definitions;
  std::vector<std::string> open;  // definitions being expanded on the current path
  std::size_t expansions = 0;

  void walk(json& value, std::size_t depth = 0) {
    if (depth > kMaxSchemaDepth) return;
    if (value.is_array()) {
      for (auto& el : value) walk(el, depth + 1);
      return;
    }
    if (!value.is_object()) return;
    auto ref = value.find("$ref");
    if (ref != value.end() && ref->is_string()) {
      const std::string& text = ref->get_ref<const std::string&>();
      std::string_view name;
      bool found_prefix = false;
      if (text.starts_with("#/$defs/")) {
        name = std::string_view(text).substr(8);
        found_prefix = true;
      } else if (text.starts_with("#/definitions/")) {
        name = std::string_view(text).substr(14);
        found_prefix = true;
      }
      if (found_prefix) {
        auto def = definitions.find(std::string(name));
        if (def != definitions.end()) {
          bool cyclic = std::find(open.begin(), open.end(), def->first) != open.end();
          if (cyclic || open.size() >= kMaxRefDepth || expansions >= kMaxRefExpansions) {
            return;  // left unexpanded; the clean-up reduces it to its sibling keys
          }
          ++expansions;
          open.push_back(def->first);
          value = def->second;
          walk(value, depth + 1);
          open.pop_back();
          return;
        }
      }
    }
    for (auto& [key, child] : value.items()) {
      (void)key;
      walk(child, depth + 1);
    }
  }
};

void normalize_type_array(const json& arr, json& out) {
  std::vector<std::string> candidates;
  bool has_null = false;
  for (const auto& el : arr) {
    if (!el.is_string()) continue;
    const auto& s = el.get_ref<const std::string&>();
    if (s == "null") has_null = true;
    else candidates.push_back(s);
  }
  if (candidates.empty()) {
    out["type"] = arr;
    return;
  }
  out["type"] = candidates.front();
  if (has_null) out["nullable"] = true;
}

void normalize_union(const json& variants, json& out) {
  if (!variants.is_array() || variants.empty()) return;
  std::vector<std::string> candidates;
  bool has_null = false;
  for (const auto& el : variants) {
    if (!el.is_object()) return;
    auto t = el.find("type");
    if (t == el.end() || !t->is_string()) return;
    const auto& s = t->get_ref<const std::string&>();
    if (s == "null") has_null = true;
    else candidates.push_back(s);
  }
  if (has_null && candidates.size() == 1) {
    out["type"] = candidates.front();
    out["nullable"] = true;
  } else if (!has_null && candidates.size() >= 2) {
    out["type"] = candidates.front();
  }
}

}  // namespace

json empty_object_schema() {
  json s = json::object();
  s["properties"] = json::object();
  s["type"] = "object";
  return s;
}

namespace resolve_refs {

void inline_refs(json& value, const json::object_t& definitions) {
  RefWalker walker{definitions, {}, 0};
  walker.walk(value);
}

}  // namespace resolve_refs

namespace {

std::optional<json> parse_schema_text(const std::string& text) {
  auto v = base::parse_json(text);
  if (!v) return std::nullopt;
  auto j = base::to_json_value(*v);
  if (!j) return std::nullopt;
  return std::move(*j);
}

json normalize(const json& schema, std::size_t depth);

json normalize_object(const json& schema, std::size_t depth) {
  const json* working = &schema;
  json expanded;
  auto defs = schema.find("$defs");
  if (defs != schema.end() && defs->is_object()) {
    const json::object_t& definitions = defs->get_ref<const json::object_t&>();
    expanded = schema;
    expanded.erase("$defs");
    resolve_refs::inline_refs(expanded, definitions);
    if (expanded.is_object()) working = &expanded;
  }

  json out = json::object();
  for (const auto& [key, value] : working->items()) {
    if (is_dropped(key)) continue;
    if (key == "type") {
      if (value.is_array()) normalize_type_array(value, out);
      else out["type"] = value;
    } else if (key == "anyOf" || key == "oneOf") {
      normalize_union(value, out);
    } else if (key == "properties") {
      if (value.is_object()) {
        json props = json::object();
        for (const auto& [pname, pschema] : value.items()) props[pname] = normalize(pschema, depth + 1);
        out["properties"] = std::move(props);
      } else {
        out["properties"] = value;
      }
    } else if (key == "items") {
      out["items"] = normalize(value, depth + 1);
    } else {
      out[key] = value;
    }
  }
  return out;
}

json normalize(const json& schema, std::size_t depth) {
  if (depth > kMaxSchemaDepth) return empty_object_schema();
  if (schema.is_string()) {
    // The depth-limited parser: text nested deeper than any real schema is refused
    // rather than built into a tree that copying would recurse through.
    auto parsed = parse_schema_text(schema.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return normalize_object(*parsed, depth);
    return empty_object_schema();
  }
  if (!schema.is_object()) return empty_object_schema();
  return normalize_object(schema, depth);
}

}  // namespace

json normalize_schema_recursive(const json& schema) { return normalize(schema, 0); }

ToolDefinition augment_mcp_plix_tool_definition(ToolDefinition def) {
  static constexpr std::array<std::string_view, 4> kNames = {
      "mcp_plix_plix_validate", "mcp_plix_plix_compile", "mcp_plix_plix_security_report",
      "mcp_plix_plix_run"};
  const std::string lowered = base::ascii_lower(def.name);
  if (std::find(kNames.begin(), kNames.end(), lowered) == kNames.end()) return def;
  json& schema = def.input_schema;
  if (schema.is_string()) {
    if (auto parsed = parse_schema_text(schema.get_ref<const std::string&>())) schema = std::move(*parsed);
  }
  if (!schema.is_object()) schema = empty_object_schema();
  auto type = schema.find("type");
  if (type == schema.end() || !type->is_string()) schema["type"] = "object";
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) schema["properties"] = json::object();
  json& properties = schema["properties"];
  if (!properties.contains("path")) {
    properties["path"] = json{
        {"type", "string"},
        {"description",
         "Optional path to a UTF-8 .plix/.lang workflow file. Non-empty inline code/plix wins. "
         "Relative paths resolve under PLIX_MCP_WORKFLOW_ROOT when set, else the MCP process cwd."}};
  }
  return def;
}

}  // namespace kestovan::types
