#pragma once
// The PLIX MCP server's replies as the model needs them again: prompt sections rendered from
// its results, a per-chat-session cache of them (in memory, 24 hours), the argument repairs of
// its calls, and repair messages for replies that report failure inside a successful answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/agent_id.hpp"

namespace kestovan::runtime::mcp::mcp_plix_session {

// Prompt sections of one parsed PLIX result; nothing when there is nothing to show.
std::optional<std::string> format_wizard_hint(const nlohmann::json& result);
std::optional<std::string> format_capabilities_digest(const nlohmann::json& result);
std::optional<std::string> format_contract_alignment_note(const nlohmann::json& result);
std::optional<std::string> format_recommended_next_tools_echo(const nlohmann::json& result);

// SipHash-1-3 (zero keys) of the bytes followed by 0xFF.
std::uint64_t short_hash64(std::string_view text);
// The first 8 bytes of SHA-256, as 16 lower-case hexadecimal digits.
std::string content_sha16(std::string_view text);

struct PlixMcpChanges {
  bool capabilities = false;
  bool recommended_next_tools = false;
  bool wizard_state = false;
};
struct PlixPromptExtras {
  std::optional<std::string> capabilities_digest;
  std::optional<std::string> recommended_next_echo;
  std::optional<std::string> contract_alignment_note;
  std::optional<std::string> wizard_hint;
};

// Stores what a PLIX result carries for the session and says which kinds changed.
PlixMcpChanges on_mcp_plix_tool_result(const types::SessionId& session, std::string_view tool_name,
                                       std::string_view result);
PlixPromptExtras session_prompt_extras(const types::SessionId& session);
// Gives the call the session's cached wizard state unless the model passed one.
void inject_cached_wizard_state_json(const types::SessionId& session, std::string_view tool_name,
                                     nlohmann::json& arguments);
// "source" becomes "code" and, for plix_run, "input" becomes "frame".
void normalize_mcp_plix_arg_shape(std::string_view tool_name, nlohmann::json& arguments);
// The graph-memory tags of the three kinds the agent loop records as facts.
inline constexpr std::string_view kCapabilitiesFactTag = "mcp:plix:capabilities";
inline constexpr std::string_view kRecommendedNextFactTag = "mcp:plix:recommended_next";
inline constexpr std::string_view kWizardStateFactTag = "mcp:plix:wizard_state";

// The fact text of the agent's newest semantic node with the kind's tag; nothing when the
// agent has no graph database yet (none is created), or on any error.
std::optional<std::string> read_capabilities_digest_from_graph(std::string_view agent_id);
std::optional<std::string> read_recommended_next_from_graph(std::string_view agent_id);
std::optional<std::string> read_wizard_state_from_graph(std::string_view agent_id);
// The turn's four texts: the graph's facts win over the session's texts for their kinds.
PlixPromptExtras resolve_plix_mcp_prompt_extras(const types::SessionId& session,
                                                std::optional<std::string_view> agent_id);

// Test seam: moves every entry's last store back by `age`.
void age_session_cache_for_test(std::chrono::steady_clock::duration age);

// The repair message for a PLIX MCP reply that does not show "ok": true; nothing for other
// tools, for a success, and for a capabilities reply that is not an envelope.
std::optional<std::string> plix_mcp_soft_failure_message(std::string_view tool_name, std::string_view reply);

// Appends "{member}:\n" and "  {n}. {item}\n" for the first `max_count` items of a non-empty
// array, then "  … (+{} more)\n" for the rest.
void push_string_array(std::string& message, std::string_view member, const nlohmann::json* value,
                       std::size_t max_count);
std::optional<std::string> run_adapter_registration_supplement(const nlohmann::json& reply);
std::optional<std::string> run_max_adapter_calls_supplement(const nlohmann::json& reply);

}  // namespace kestovan::runtime::mcp::mcp_plix_session
