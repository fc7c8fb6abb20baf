#pragma once
// The pure helpers of the tool-call policy: one-time grants, mismatch replies, required schema
// keys, taint checks, the shell-to-MCP route and per-tool time limits. None of them suspends;
// each compares tool names byte for byte.

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/memory/session.hpp"

namespace kestovan::runtime::tools {

class SkillRegistry;

// ---- one-time grants -------------------------------------------------------------------------
using GrantStore = memory::OneTimeToolGrants;

// Adds a grant, or widens the first live one of the name to the rest of the turn; never a
// second live record for one name.
void record_one_time_grant(GrantStore& store, std::string_view tool_name, std::string_view tool_use_id,
                           bool keep_for_turn);
bool store_has_active_grant(GrantStore& store, std::string_view tool_name);
// Uses up the first live grant of the name unless it is kept for the turn.
void consume_one_time_grant_if_once(GrantStore& store, std::string_view tool_name);

// A built-in name, any "mcp_"/"a2a_" name, or a tool an enabled skill declares.
bool is_real_resolvable_tool(std::string_view tool_name, const SkillRegistry* skills);

// {"detail":..,"error_kind":"tool_patch_mismatch","tool_name":..} as compact JSON.
std::string tool_patch_mismatch_json(std::string_view tool_name, std::string_view detail);

// The schema's "required" string entries that the input object lacks, in order.
std::vector<std::string> missing_required_schema_keys(const nlohmann::json& schema, const nlohmann::json& input);

// ---- taint checks and the shell-to-MCP route ---------------------------------------------------
// Shell metacharacters, or the marks of fetching or decoding code to run; nothing when clean.
std::optional<std::string> check_taint_shell_exec(std::string_view command);
// Credentials in the URL text, also once percent-decoded; nothing when clean.
std::optional<std::string> check_taint_net_fetch(std::string_view url);
// The MCP tool name when the input's "command" is just one word beginning "mcp_".
std::optional<std::string> direct_mcp_tool_from_shell_command(const nlohmann::json& input);

// ---- time limits -------------------------------------------------------------------------------
// The wall-clock limit of one call of the tool, applied by the caller around the whole call.
std::chrono::seconds tool_execution_timeout(std::string_view tool_name);

}  // namespace kestovan::runtime::tools
