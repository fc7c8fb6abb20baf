#pragma once
// What an agent may use: its tool filters (GET, PUT /api/agents/{id}/tools), the tools its
// next turn offers the model (/llm-tools), its declared capabilities (/capabilities), and
// its skill and MCP server assignments (GET, PUT /skills and /mcp_servers).

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> get_agent_tools(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> set_agent_tools(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_llm_tools(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_capabilities(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_skills(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> set_agent_skills(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_mcp_servers(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> set_agent_mcp_servers(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
