#pragma once
// The tools through which an agent uses the kernel's shared services: schedules and cron jobs,
// the task queue, shared memory, the knowledge graph, events and the clock, hands, e-mail
// through MCP e-mail servers and outbound chat channels. Every decision is the kernel's (or the
// MCP server's); the tools read their input, call once or twice and shape the answer.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "kestovan/runtime/agent_loop/tool_execution.hpp"
#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "kestovan/types/memory.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::tools {

class McpConnectionList;

using OptionalAgent = std::optional<std::string>;
using LiveContext = std::shared_ptr<agent_loop::OrchestrationHolder>;

// ---- schedules and cron jobs (the caller's own jobs only) ----
boost::asio::awaitable<ToolOutcome> tool_schedule_create(nlohmann::json input, KernelHandle* kernel,
                                                         OptionalAgent agent);
boost::asio::awaitable<ToolOutcome> tool_schedule_action_create(nlohmann::json input, KernelHandle* kernel,
                                                                OptionalAgent agent);
boost::asio::awaitable<ToolOutcome> tool_schedule_list(KernelHandle* kernel, OptionalAgent agent);
boost::asio::awaitable<ToolOutcome> tool_schedule_delete(nlohmann::json input, KernelHandle* kernel,
                                                         OptionalAgent agent);
boost::asio::awaitable<ToolOutcome> tool_cron_create(nlohmann::json input, KernelHandle* kernel, OptionalAgent agent);
boost::asio::awaitable<ToolOutcome> tool_cron_list(KernelHandle* kernel, OptionalAgent agent);
boost::asio::awaitable<ToolOutcome> tool_cron_cancel(nlohmann::json input, KernelHandle* kernel, OptionalAgent agent,
                                                     std::string_view tool_name = "cron_cancel");

// ---- the shared task queue ----
boost::asio::awaitable<ToolOutcome> tool_task_post(nlohmann::json input, KernelHandle* kernel, OptionalAgent agent,
                                                   LiveContext live);
boost::asio::awaitable<ToolOutcome> tool_task_claim(nlohmann::json input, KernelHandle* kernel, OptionalAgent agent,
                                                    LiveContext live);
boost::asio::awaitable<ToolOutcome> tool_task_complete(nlohmann::json input, KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_task_list(nlohmann::json input, KernelHandle* kernel);

// ---- shared memory (the handle's calls run on the blocking pool) ----
boost::asio::awaitable<ToolOutcome> tool_memory_store(nlohmann::json input, KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_memory_recall(nlohmann::json input, KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_memory_list(nlohmann::json input, KernelHandle* kernel);

// ---- the knowledge graph ----
// Type words, lower-cased; any word not known becomes a custom type holding it.
types::EntityType parse_entity_type(std::string_view word);
types::RelationType parse_relation_type(std::string_view word);
boost::asio::awaitable<ToolOutcome> tool_knowledge_add_entity(nlohmann::json input, KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_knowledge_add_relation(nlohmann::json input, KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_knowledge_query(nlohmann::json input, KernelHandle* kernel);

// ---- events and the clock ----
boost::asio::awaitable<ToolOutcome> tool_event_publish(nlohmann::json input, KernelHandle* kernel);
// The local and UTC date and time as pretty JSON; never fails.
std::string tool_system_time();

// ---- hands ----
boost::asio::awaitable<ToolOutcome> tool_hand_list(KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_hand_activate(nlohmann::json input, KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_hand_status(nlohmann::json input, KernelHandle* kernel);
boost::asio::awaitable<ToolOutcome> tool_hand_deactivate(nlohmann::json input, KernelHandle* kernel);

// ---- e-mail through a connected MCP e-mail server ----
boost::asio::awaitable<ToolOutcome> tool_email_send(nlohmann::json input, std::shared_ptr<McpConnectionList> mcp);
boost::asio::awaitable<ToolOutcome> tool_email_read(nlohmann::json input, std::shared_ptr<McpConnectionList> mcp);
boost::asio::awaitable<ToolOutcome> tool_email_search(nlohmann::json input, std::shared_ptr<McpConnectionList> mcp);
boost::asio::awaitable<ToolOutcome> tool_email_reply(nlohmann::json input, std::shared_ptr<McpConnectionList> mcp);
boost::asio::awaitable<ToolOutcome> tool_email_draft(nlohmann::json input, std::shared_ptr<McpConnectionList> mcp);

// ---- outbound chat channels ----
// Workspace files larger than this are refused before they are read.
inline constexpr std::uintmax_t kChannelFileLimitBytes = 128ull * 1024 * 1024;
boost::asio::awaitable<ToolOutcome> tool_channel_send(nlohmann::json input, KernelHandle* kernel,
                                                      std::optional<std::filesystem::path> workspace_root);
boost::asio::awaitable<ToolOutcome> tool_channel_stream(nlohmann::json input, KernelHandle* kernel);
// Always a result: without a kernel, the no-kernel text.
std::string tool_channels_list(KernelHandle* kernel);
// The MIME type of a workspace file by its last extension, case ignored.
std::string mime_type_for_path(const std::filesystem::path& path);

}  // namespace kestovan::runtime::tools
