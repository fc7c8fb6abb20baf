#pragma once
// Tools as offered to a model, the calls a model makes and their results, and the
// clean-up that reduces an arbitrary JSON Schema to the dialect providers accept.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::types {

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json input;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// {"properties": {}, "type": "object"}
nlohmann::json empty_object_schema();

// Returns a cleaned copy of `schema`: `$defs` references inlined, keywords providers
// reject dropped, union types collapsed to one type plus `nullable`. Never fails;
// malformed input becomes the empty object schema.
nlohmann::json normalize_schema_recursive(const nlohmann::json& schema);

namespace resolve_refs {

// Replaces, in place, every `{"$ref": "#/$defs/N"}` (or "#/definitions/N") object whose
// N is a key of `definitions` by a copy of that definition, expanding references inside
// it too. A reference back into a definition that is already being expanded on the
// current path is left in place, and expansion stops after a fixed amount of work, so
// self-referring or exponentially branching definitions end with a bounded result.
void inline_refs(nlohmann::json& value, const nlohmann::json::object_t& definitions);

}  // namespace resolve_refs

// Gives the run, compile, validate and security-report tools of the PLIX MCP server an
// optional `path` argument; every other definition is returned unchanged.
ToolDefinition augment_mcp_plix_tool_definition(ToolDefinition def);

}  // namespace kestovan::types
