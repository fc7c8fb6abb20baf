// The loop-side pieces of graph memory: the write hook that reports each graph write to the
// kernel (dashboard timeline, event stream), what a finished turn stores with its records (turn
// trace, fact tags, pattern trace id, canonical tool names), the expected database path, the
// warnings of the graph export refresh, and the SHA-256 digest text the PLIX gates use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/learning.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/orchestration.hpp"
#include "plix/compression/compression.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::agent_loop {

// Without a kernel handle no hook (writes are then not reported). Each call of the hook starts
// a detached task on `executor` that hands the notice to the kernel; a failure only logs.
std::optional<GraphMemoryWriteHook> graph_memory_sse_hook(std::shared_ptr<KernelHandle> kernel,
                                                          boost::asio::any_io_executor executor);

// {"adaptive_eco"?, "agent_id", "compression"?, "trace_id"?} with sorted keys.
nlohmann::json graph_memory_turn_trace_json(std::string_view agent_id, const types::OrchestrationContext* orchestration,
                                            const plix::compression::CompressionMetrics* compression,
                                            const nlohmann::json* adaptive_eco);

// ["trace_id:<id>"] when the context has a non-empty trace id, else empty.
std::vector<std::string> graph_memory_trace_fact_tags(const types::OrchestrationContext* orchestration);
std::optional<std::string> graph_memory_pattern_trace_id(const types::OrchestrationContext* orchestration);

// Non-blank names folded onto their canonical tool tags, first-seen order, no duplicates.
std::vector<std::string> canonicalize_turn_tool_names_for_graph_storage(std::span<const std::string> names,
                                                                        const ToolNameTagger& tagger);

// <data home>/agents/<agent id>/plix_memory.db
std::filesystem::path graph_memory_expected_db_path(const types::AgentId& agent_id);

// 64 lower-case hexadecimal digits of the bytes' SHA-256.
std::string sha256_hex(std::string_view bytes);

// The step of the graph export refresh that failed; each logs its own warning.
enum class GraphExportRefreshStep { Export, Serialize, CreateParentDir, WriteFile };
void log_graph_export_refresh_failure(GraphExportRefreshStep step, std::string_view agent_id,
                                      const std::filesystem::path& path, std::string_view error);

}  // namespace kestovan::runtime::agent_loop
