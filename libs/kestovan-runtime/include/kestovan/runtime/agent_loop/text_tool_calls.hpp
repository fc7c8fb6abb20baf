// Tool calls that a model wrote into its reply text, in one of the markups model families use,
// turned back into tool calls for the tools offered in the turn; and the removal of repeated
// read-only calls from one model response.
//
// Everything here is pure apart from the random call ids and the log events. The scan is
// linear in the reply: every markup is read in one pass, and no byte of the reply takes part
// in more than a fixed number of JSON parses, so a hostile reply cannot stall a turn.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

// The calls found in `text`, in the order found, for offered tools only (names compared byte
// for byte). Ids are "recovered_" and a random UUID.
std::vector<types::ToolCall> recover_text_tool_calls(std::string_view text,
                                                     std::span<const types::ToolDefinition> tools);

// One JSON object naming an offered tool ("name", "function" or "tool") with its input
// ("arguments", "parameters", "args" or "input"; a string is read as JSON).
std::optional<std::pair<std::string, nlohmann::json>> parse_json_tool_call_object(
    std::string_view text, std::span<const types::ToolDefinition> tools);

// Arguments written as `--key value`, `--key="value"` or a bare `--flag` (true). Values stay
// strings.
nlohmann::json parse_dash_dash_args(std::string_view text);

// The response's calls that are to run, in order: a read-only call identical (name and input)
// to an earlier one of the same response is dropped; calls of other lanes always stay.
std::vector<const types::ToolCall*> deduplicate_tool_calls(const llm::CompletionResponse& response);

// For each call of the response, in order: the index of the earlier identical read-only call
// whose result it shares, or nothing for a call that runs (one `deduplicate_tool_calls` keeps).
std::vector<std::optional<std::size_t>> duplicate_tool_call_sources(const llm::CompletionResponse& response);

}  // namespace kestovan::runtime::agent_loop
