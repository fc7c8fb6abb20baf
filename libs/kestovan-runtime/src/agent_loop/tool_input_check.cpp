#include "kestovan/runtime/agent_loop/tool_input_check.hpp"

#include <fmt/format.h>

#include <vector>

#include "kestovan/base/json_text.hpp"

namespace kestovan::runtime::agent_loop {

std::optional<std::string> missing_required_params_error(std::string_view tool_name, const nlohmann::json& input,
                                                         const types::ToolDefinition& definition) {
  const auto& schema = definition.input_schema;
  if (!schema.is_object() || schema.empty()) return std::nullopt;
  auto required = schema.find("required");
  if (required == schema.end() || !required->is_array() || required->empty()) return std::nullopt;
  const nlohmann::json* properties = nullptr;
  if (auto p = schema.find("properties"); p != schema.end() && p->is_object() && !p->empty()) properties = &*p;
  const bool usable_input = input.is_object() && !input.empty();

  std::vector<std::string> entries;
  for (const auto& item : *required) {
    if (!item.is_string()) continue;
    const auto& name = item.get_ref<const std::string&>();
    if (usable_input) {
      auto it = input.find(name);
      if (it != input.end() && !it->is_null()) continue;
    }
    const nlohmann::json* param = nullptr;
    if (properties) {
      auto it = properties->find(name);
      if (it != properties->end()) param = &*it;
    }
    if (!param) {
      entries.push_back(name);
      continue;
    }
    std::string type = "any";
    std::string description;
    if (param->is_object()) {
      if (auto t = param->find("type"); t != param->end() && t->is_string()) type = t->get<std::string>();
      if (auto d = param->find("description"); d != param->end() && d->is_string()) description = d->get<std::string>();
    }
    entries.push_back(description.empty() ? fmt::format("{} ({})", name, type)
                                          : fmt::format("{} ({}): {}", name, type, description));
  }
  if (entries.empty()) return std::nullopt;
  return fmt::format(
      "Error: '{}' called without required parameter(s). Received: {}. Missing required field(s) \u2014 {}. Retry "
      "with all required fields supplied.",
      tool_name, base::compact_json(input), fmt::join(entries, "; "));
}

}  // namespace kestovan::runtime::agent_loop
