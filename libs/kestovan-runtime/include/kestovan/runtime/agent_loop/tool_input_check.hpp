// The check before a tool call runs: every parameter the tool's schema requires must be there.
// A call that lacks one gets an error text naming the tool, echoing its input and describing
// each missing parameter from the schema, so the next attempt can be complete.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

// Nothing when the input is complete or the schema requires nothing.
std::optional<std::string> missing_required_params_error(std::string_view tool_name, const nlohmann::json& input,
                                                         const types::ToolDefinition& definition);

}  // namespace kestovan::runtime::agent_loop
