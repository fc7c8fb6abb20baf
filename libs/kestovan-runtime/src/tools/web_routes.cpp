// Routing of the two web tools.

#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/web_tools.hpp"
#include "kestovan/runtime/web/web_fetch.hpp"
#include "tools/tool_input.hpp"
#include "tools/web_media_families.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

std::string web_string_member(const json& input, const char* name, std::string fallback = {}) {
  if (!input.is_object()) return fallback;
  auto it = input.find(name);
  return it != input.end() && it->is_string() ? it->get<std::string>() : fallback;
}

awaitable<ToolOutcome> route_web_search(const json& input, const DispatchContext& c) {
  if (!c.web_tools) {
    auto legacy = tool_web_search_legacy(input);
    co_return co_await std::move(legacy);
  }
  std::size_t max_results = 5;
  if (input.is_object())
    if (auto it = input.find("max_results"); it != input.end())
      if (auto n = detail::non_negative_integer(*it)) max_results = static_cast<std::size_t>(*n);
  auto search = c.web_tools->search.search(web_string_member(input, "query"), max_results);
  co_return co_await std::move(search);
}

awaitable<ToolOutcome> route_web_fetch(const json& input, const DispatchContext& c) {
  if (!c.web_tools) {
    auto legacy = tool_web_fetch_legacy(input);
    co_return co_await std::move(legacy);
  }
  json headers = nullptr;
  std::optional<std::string> body;
  if (input.is_object()) {
    if (auto it = input.find("headers"); it != input.end() && it->is_object()) headers = *it;
    if (auto it = input.find("body"); it != input.end() && it->is_string()) body = it->get<std::string>();
  }
  auto fetch = c.web_tools->fetch.fetch_with_options(
      web_string_member(input, "url"), web_string_member(input, "method", "GET"), headers, std::move(body));
  co_return co_await std::move(fetch);
}

}  // namespace

void register_web_tools(ToolRoutingTable& table) {
  table.add("web_search", &route_web_search);
  table.add("web_fetch", &route_web_fetch);
}

}  // namespace kestovan::runtime::tools
