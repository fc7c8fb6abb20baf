#pragma once
// The web_search and web_fetch tools when no web engine is at hand: a DuckDuckGo search with
// a client of its own, and a plain guarded GET.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/runtime/web/ssrf.hpp"

namespace kestovan::runtime::tools {

inline constexpr std::string_view kDuckDuckGoOrigin = "https://html.duckduckgo.com";

// Input "query" (string, required) and "max_results" (non-negative integer, default 5).
boost::asio::awaitable<ToolOutcome> tool_web_search_legacy(const nlohmann::json& input,
                                                           std::string_view ddg_origin = kDuckDuckGoOrigin);

// Input "url" (string, required); the guard with an empty allow-list.
boost::asio::awaitable<ToolOutcome> tool_web_fetch_legacy(const nlohmann::json& input);
// The same with another guard (tests admit a loopback server).
boost::asio::awaitable<ToolOutcome> web_fetch_legacy_guarded(const nlohmann::json& input, web::GuardOptions guard);

}  // namespace kestovan::runtime::tools
