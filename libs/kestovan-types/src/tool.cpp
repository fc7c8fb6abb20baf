#include "kestovan/types/tool.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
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
// Bound on the size of what expansion copies in, in serialised bytes: a few times the schema,
// at least enough for any real one, and never more than about a megabyte. A small schema whose
// definitions each use the next one twice would otherwise grow exponentially within the count.
constexpr std::size_t kRefCopyFactor = 4;
constexpr std::size_t kMinRefCopyBudget = 64 * 1024;
constexpr std::size_t kMaxRefCopyBudget = 1024 * 1024;
// Nesting beyond this is cut to the empty object schema, so hostile input cannot
// exhaust the stack of the recursive clean-up.
constexpr std::size_t kMaxSchemaDepth = 256;

constexpr std::array<std::string_view, 11> kDroppedKeys = {
    "$schema",
    "$id",
    "$ref",
    "$defs",
    "$comment",
    "title",
    "const",
    "default",
    "examples",
    "format",
    "additionalProperties",
};

bool is_dropped(std::string_view key) {
  return std::find(kDroppedKeys.begin(), kDroppedKeys.end(), key) != kDroppedKeys.end();
}

// About the length of `value` written as compact JSON. Walks with its own stack, since
// definitions are not depth-limited before they are expanded.
std::size_t json_size(const json& value) {
  std::size_t total = 0;
  std::vector<const json*> stack{&value};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case json::value_t::object:
        total += 2;
        for (const auto& [key, child] : v->items()) {
          total += key.size() + 4;
          stack.push_back(&child);
        }
        break;
      case json::value_t::array:
        total += 2;
        for (const auto& child : *v) {
          total += 1;
          stack.push_back(&child);
        }
        break;
      case json::value_t::string:
        total += v->get_ref<const std::string&>().size() + 2;
        break;
      default:
        total += 8;
        break;
    }
  }
  return total;
}

std::size_t ref_copy_budget(std::size_t input_size) {
  std::size_t scaled = input_size > kMaxRefCopyBudget ? kMaxRefCopyBudget : input_size * kRefCopyFactor;
  return std::clamp(scaled, kMinRefCopyBudget, kMaxRefCopyBudget);
}

struct RefWalker {
  const json::object_t& definitions;
  std::size_t& copy_budget;       // bytes expansion may still copy in; shared by one clean-up
  std::vector<std::string> open;  // definitions being expanded on the current path
  std::size_t expansions = 0;
  std::unordered_map<const json*, std::size_t> def_sizes{};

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
          auto sized = def_sizes.try_emplace(&def->second, 0);
          if (sized.second) sized.first->second = json_size(def->second);
          if (sized.first->second > copy_budget) return;  // the same, once the budget is spent
          copy_budget -= sized.first->second;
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
    if (s == "null")
      has_null = true;
    else
      candidates.push_back(s);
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
    if (s == "null")
      has_null = true;
    else
      candidates.push_back(s);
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
  std::size_t input = json_size(value);
  for (const auto& [name, def] : definitions) input += name.size() + json_size(def);
  std::size_t budget = ref_copy_budget(input);
  RefWalker walker{definitions, budget};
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

// One clean-up shares one copy budget over every level that has `$defs`, so nested
// definitions cannot multiply what each level may expand.
json normalize(const json& schema, std::size_t depth, std::size_t& copy_budget);

json normalize_object(const json& schema, std::size_t depth, std::size_t& copy_budget) {
  const json* working = &schema;
  json expanded;
  auto defs = schema.find("$defs");
  if (defs != schema.end() && defs->is_object()) {
    const json::object_t& definitions = defs->get_ref<const json::object_t&>();
    expanded = schema;
    expanded.erase("$defs");
    RefWalker walker{definitions, copy_budget};
    walker.walk(expanded);
    if (expanded.is_object()) working = &expanded;
  }

  json out = json::object();
  for (const auto& [key, value] : working->items()) {
    if (is_dropped(key)) continue;
    if (key == "type") {
      if (value.is_array())
        normalize_type_array(value, out);
      else
        out["type"] = value;
    } else if (key == "anyOf" || key == "oneOf") {
      normalize_union(value, out);
    } else if (key == "properties") {
      if (value.is_object()) {
        json props = json::object();
        for (const auto& [pname, pschema] : value.items()) props[pname] = normalize(pschema, depth + 1, copy_budget);
        out["properties"] = std::move(props);
      } else {
        out["properties"] = value;
      }
    } else if (key == "items") {
      out["items"] = normalize(value, depth + 1, copy_budget);
    } else {
      out[key] = value;
    }
  }
  return out;
}

json normalize(const json& schema, std::size_t depth, std::size_t& copy_budget) {
  if (depth > kMaxSchemaDepth) return empty_object_schema();
  if (schema.is_string()) {
    // The depth-limited parser: text nested deeper than any real schema is refused
    // rather than built into a tree that copying would recurse through.
    auto parsed = parse_schema_text(schema.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return normalize_object(*parsed, depth, copy_budget);
    return empty_object_schema();
  }
  if (!schema.is_object()) return empty_object_schema();
  return normalize_object(schema, depth, copy_budget);
}

}  // namespace

json normalize_schema_recursive(const json& schema) {
  std::size_t copy_budget = ref_copy_budget(json_size(schema));
  return normalize(schema, 0, copy_budget);
}

ToolDefinition augment_mcp_plix_tool_definition(ToolDefinition def) {
  static constexpr std::array<std::string_view, 4> kNames = {"mcp_plix_plix_validate", "mcp_plix_plix_compile",
                                                             "mcp_plix_plix_security_report", "mcp_plix_plix_run"};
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
    properties["path"] =
        json{{"type", "string"},
             {"description",
              "Optional path to a UTF-8 .plix/.lang workflow file. Non-empty inline code/plix wins. "
              "Relative paths resolve under PLIX_MCP_WORKFLOW_ROOT when set, else the MCP process cwd."}};
  }
  return def;
}

}  // namespace kestovan::types
