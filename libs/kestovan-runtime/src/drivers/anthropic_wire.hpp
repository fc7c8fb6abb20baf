#pragma once
// The Anthropic Messages wire details behind the driver: which gateways take the key as a
// bearer token, and where the prompt-caching markers go.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::drivers::detail {

// Gateways that take the key as a bearer token (plain substring tests on the base URL).
inline constexpr std::string_view kOpenRouterGatewayDomain = "openrouter.ai";
inline constexpr std::string_view kOpenCodeGatewayDomain = "opencode.ai";

// Absent stays absent; "" gives an empty plain string; any other text one "text" block marked
// as an ephemeral cache breakpoint.
std::optional<nlohmann::ordered_json> build_system_with_cache(const std::optional<std::string>& system);
// Marks the last block of the second-to-last message (unless it is a tool call) as a cache
// breakpoint.
void add_cache_markers_to_messages(nlohmann::ordered_json& messages);

}  // namespace kestovan::runtime::drivers::detail
