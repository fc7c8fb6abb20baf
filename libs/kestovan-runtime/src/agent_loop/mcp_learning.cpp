#include "kestovan/runtime/agent_loop/mcp_learning.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/kernel_handle.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

bool is_plix_mcp_tool(std::string_view name) { return name.size() >= 9 && name.starts_with("mcp_plix_"); }

}  // namespace

boost::asio::awaitable<void> append_mcp_readiness_context(std::string& system_prompt, KernelHandle* kernel,
                                                          GraphMemoryWriter* writer, const types::AgentId& agent_id,
                                                          McpConnections& connections,
                                                          std::optional<std::string> memory_project_id) {
  auto snapshot = co_await connections.readiness_and_policy_hint();
  std::string appendix = connections.format_prompt_appendix(snapshot.report, kMcpReadinessAppendixBytes);
  if (!appendix.empty()) {
    system_prompt += "\n\n";
    system_prompt += appendix;
  }
  if (!snapshot.workspace_policy_hint.empty()) {
    system_prompt += "\n\n";
    system_prompt += snapshot.workspace_policy_hint;
  }
  if (!kernel) co_return;

  nlohmann::json digest = connections.readiness_digest_json(snapshot.report);
  std::string digest_text = base::compact_json(digest);
  const std::string key = "mcp_readiness_digest:" + agent_id.to_string();
  auto stored = kernel->memory_recall(key);
  if (stored && *stored && base::compact_json(**stored) == digest_text) co_return;

  (void)kernel->memory_store(key, digest);
  if (!writer) co_return;
  std::vector<std::string> tags;
  for (const char* t : {"readiness", "mcp", "planner"}) tags.emplace_back(t);
  for (const auto& [id, check] : snapshot.report.checks) tags.push_back("readiness:" + id);
  std::string fact = fmt::format("MCP readiness snapshot: {}", digest_text);
  co_await writer->record_fact_with_tags(std::move(fact), std::move(tags), std::move(memory_project_id),
                                         base::Uuid::v4(), 0.95f);
}

boost::asio::awaitable<void> learning_mcp_plix_after_tool(LearningRecorder& recorder, const memory::Session& session,
                                                          std::string tool_name, const types::ToolResult& result,
                                                          PlixMcpSessionCache& plix_cache) {
  const bool plix = is_plix_mcp_tool(tool_name);
  if (result.is_error) {
    // Arguments are named before the await (g++ 12 mishandles temporaries inside co_await).
    std::optional<std::string> source;
    std::optional<std::string> mcp_tool;
    if (plix) {
      source = "plix";
      mcp_tool = tool_name;
    }
    std::string error = result.content;
    co_await recorder.record_tool_execution_failure_with_source(session, std::move(tool_name), std::move(error),
                                                                std::move(source), std::move(mcp_tool));
    co_return;
  }
  if (!plix) co_return;
  auto changes = plix_cache.on_mcp_plix_tool_result(session.id, tool_name, result.content);
  if (!changes.capabilities && !changes.recommended_next_tools && !changes.wizard_state) co_return;
  auto writer = recorder.graph_writer();
  if (!writer || recorder.first_learning_switch_set()) co_return;
  auto parsed = nlohmann::json::parse(result.content, nullptr, false);
  if (parsed.is_discarded()) co_return;
  const auto project = recorder.memory_project_id();

  // Fact texts and tag lists are built before each await (g++ 12 mishandles temporaries inside
  // co_await).
  if (changes.capabilities && tool_name == "mcp_plix_plix_capabilities") {
    if (auto text = plix_cache.format_capabilities_digest(parsed)) {
      std::vector<std::string> tags{std::string("mcp:plix:capabilities"),
                                    "v:" + plix_cache.content_sha16(result.content)};
      std::string fact = *text;
      co_await writer->record_fact_with_tags(std::move(fact), std::move(tags), project, base::Uuid::v4(), 0.95f);
    }
  }
  if (changes.recommended_next_tools && parsed.is_object() && parsed.contains("recommended_next_tools")) {
    if (auto text = plix_cache.format_recommended_next_tools_echo(parsed)) {
      std::vector<std::string> tags{std::string("mcp:plix:recommended_next"), "v:" + plix_cache.content_sha16(*text)};
      std::string fact = *text;
      co_await writer->record_fact_with_tags(std::move(fact), std::move(tags), project, base::Uuid::v4(), 0.9f);
    }
  }
  if (changes.wizard_state && tool_name == "mcp_plix_plix_get_started") {
    if (auto text = plix_cache.format_wizard_hint(parsed)) {
      std::vector<std::string> tags{std::string("mcp:plix:wizard_state"), "v:" + plix_cache.content_sha16(*text)};
      std::string fact = *text;
      co_await writer->record_fact_with_tags(std::move(fact), std::move(tags), project, base::Uuid::v4(), 0.9f);
    }
  }
}

void record_mcp_tool_outcome_telemetry(KernelHandle* kernel, std::string_view tool_name, bool is_error) {
  if (!kernel) return;
  std::string_view key;
  if (is_plix_mcp_tool(tool_name)) {
    key = is_error ? "mcp_plix_err" : "mcp_plix_ok";
  } else if (tool_name.size() >= 4 && tool_name.starts_with("mcp_")) {
    key = is_error ? "mcp_other_err" : "mcp_other_ok";
  } else {
    return;
  }
  kernel->append_product_telemetry_jsonl(kMcpToolOutcomesFile, nlohmann::json{{"tool_outcome_key", key}});
}

}  // namespace kestovan::runtime::agent_loop
