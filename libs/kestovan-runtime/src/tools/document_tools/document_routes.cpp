// The document tools in the routing table.

#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/document_tools.hpp"
#include "kestovan/runtime/tools/tool_dispatch.hpp"

namespace kestovan::runtime::tools {

namespace {

boost::asio::awaitable<ToolOutcome> route_document_extract(const nlohmann::json& input, const DispatchContext& c) {
  auto outcome = co_await document_tools::tool_document_extract(input, c.workspace_root, c.plix_library_root);
  co_return outcome;
}

boost::asio::awaitable<ToolOutcome> route_spreadsheet_build(const nlohmann::json& input, const DispatchContext& c) {
  auto outcome = co_await document_tools::tool_spreadsheet_build(input, c.workspace_root);
  co_return outcome;
}

}  // namespace

void register_document_tools(ToolRoutingTable& table) {
  table.add("document_extract", &route_document_extract);
  table.add("spreadsheet_build", &route_spreadsheet_build);
}

}  // namespace kestovan::runtime::tools
