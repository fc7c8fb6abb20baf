// Routing of the fifteen browser tools to the kernel's browser manager.

#include <nlohmann/json.hpp>

#include "kestovan/runtime/browser/browser.hpp"
#include "kestovan/runtime/media/media_services.hpp"
#include "tools/web_media_families.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using BrowserTool = browser::ToolAwait (*)(const json&, browser::BrowserManager&, const std::string&);

// A call without an agent is keyed by its session, so two such chats never share a page.
std::string browser_key(const DispatchContext& c) {
  if (c.caller_agent_id && !c.caller_agent_id->empty()) return *c.caller_agent_id;
  if (c.session_key && !c.session_key->empty()) return *c.session_key;
  return "default";
}

template <BrowserTool Body>
awaitable<ToolOutcome> route_browser(const json& input, const DispatchContext& c) {
  if (!c.browser) co_return std::unexpected(std::string("Browser tools not available. Ensure Chrome/Chromium is installed."));
  const std::string key = browser_key(c);
  auto outcome = co_await Body(input, *c.browser, key);
  co_return outcome;
}

awaitable<ToolOutcome> route_browser_session_start(const json& input, const DispatchContext& c) {
  if (!c.browser)
    co_return std::unexpected(std::string(
        "Browser tools not available. Ensure Chrome/Chromium is installed (or, for mode=attach, that Chrome was "
        "started with --remote-debugging-port)."));
  const std::string key = browser_key(c);
  auto outcome = co_await browser::tool_browser_session_start(input, *c.browser, key);
  co_return outcome;
}

awaitable<ToolOutcome> route_browser_screenshot(const json& input, const DispatchContext& c) {
  if (!c.browser) co_return std::unexpected(std::string("Browser tools not available. Ensure Chrome/Chromium is installed."));
  const std::string key = browser_key(c);
  GeneratedUploads* store = c.media ? c.media->uploads.get() : nullptr;
  auto outcome = co_await browser::tool_browser_screenshot(input, *c.browser, key, store);
  co_return outcome;
}

}  // namespace

void register_browser_tools(ToolRoutingTable& table) {
  table.add("browser_navigate", &route_browser<&browser::tool_browser_navigate>);
  table.add("browser_back", &route_browser<&browser::tool_browser_back>);
  table.add("browser_read_page", &route_browser<&browser::tool_browser_read_page>);
  table.add("browser_snapshot", &route_browser<&browser::tool_browser_snapshot>);
  table.add("browser_run_js", &route_browser<&browser::tool_browser_run_js>);
  table.add("browser_scroll", &route_browser<&browser::tool_browser_scroll>);
  table.add("browser_click", &route_browser<&browser::tool_browser_click>);
  table.add("browser_click_text", &route_browser<&browser::tool_browser_click_text>);
  table.add("browser_type", &route_browser<&browser::tool_browser_type>);
  table.add("browser_fill", &route_browser<&browser::tool_browser_fill>);
  table.add("browser_wait", &route_browser<&browser::tool_browser_wait>);
  table.add("browser_screenshot", &route_browser_screenshot);
  table.add("browser_session_start", &route_browser_session_start);
  table.add("browser_session_status", &route_browser<&browser::tool_browser_session_status>);
  table.add("browser_close", &route_browser<&browser::tool_browser_close>);
}

}  // namespace kestovan::runtime::tools
