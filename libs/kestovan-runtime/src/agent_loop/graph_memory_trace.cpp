#include "kestovan/runtime/agent_loop/graph_memory_trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <unordered_set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/graph/memory_context_policy.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using json = nlohmann::json;

json finite_or_null(float f) { return std::isfinite(f) ? json(static_cast<double>(f)) : json(nullptr); }

bool has_trace_id(const types::OrchestrationContext* o) { return o && !o->trace_id.empty(); }

}  // namespace

std::optional<GraphMemoryWriteHook> graph_memory_sse_hook(std::shared_ptr<KernelHandle> kernel,
                                                          boost::asio::any_io_executor executor) {
  if (!kernel) return std::nullopt;
  auto hook = [kernel = std::move(kernel), executor](std::string agent_id, std::string kind,
                                                     std::optional<GraphMemoryWriteProvenance> provenance) {
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<KernelHandle> k, std::string agent, std::string change,
           std::optional<GraphMemoryWriteProvenance> prov) -> boost::asio::awaitable<void> {
          auto r = co_await k->notify_graph_memory_write(agent, change, std::move(prov));
          auto& counters = graph::memory_context_counters();
          (r ? counters.graph_memory_kernel_notify_ok_total : counters.graph_memory_kernel_notify_err_total)
              .fetch_add(1);
          if (!r)
            log()->warn(
                "GraphMemoryWrite kernel notify failed (dashboard timeline/SSE may miss this write) agent_id={} "
                "kind={} error={}",
                agent, change, r.error());
        }(kernel, std::move(agent_id), std::move(kind), std::move(provenance)),
        boost::asio::detached);
  };
  return std::make_shared<
      const std::function<void(std::string, std::string, std::optional<GraphMemoryWriteProvenance>)>>(std::move(hook));
}

json graph_memory_turn_trace_json(std::string_view agent_id, const types::OrchestrationContext* orchestration,
                                  const plix::compression::CompressionMetrics* compression, const json* adaptive_eco) {
  json out = json::object();
  if (adaptive_eco) out["adaptive_eco"] = *adaptive_eco;
  out["agent_id"] = std::string(agent_id);
  if (compression) {
    json c = json::object();
    c["compressed_tokens_est"] = compression->compressed_tokens_est;
    c["elapsed_ms"] = compression->elapsed_ms;
    c["mode"] = base::ascii_lower(plix::compression::efficient_mode::debug_name(compression->mode));
    c["original_tokens_est"] = compression->original_tokens_est;
    c["savings_ratio_pct"] = finite_or_null(compression->savings_ratio_pct);
    c["semantic_preservation_score"] = finite_or_null(compression->semantic_preservation_score);
    c["tokens_saved_est"] = compression->tokens_saved_est;
    out["compression"] = std::move(c);
  }
  if (has_trace_id(orchestration)) out["trace_id"] = orchestration->trace_id;
  return out;
}

std::vector<std::string> graph_memory_trace_fact_tags(const types::OrchestrationContext* orchestration) {
  if (!has_trace_id(orchestration)) return {};
  return {"trace_id:" + orchestration->trace_id};
}

std::optional<std::string> graph_memory_pattern_trace_id(const types::OrchestrationContext* orchestration) {
  if (!has_trace_id(orchestration)) return std::nullopt;
  return orchestration->trace_id;
}

std::vector<std::string> canonicalize_turn_tool_names_for_graph_storage(std::span<const std::string> names,
                                                                        const ToolNameTagger& tagger) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    if (base::utf8::trim(name).empty()) continue;
    auto tag = tagger.map_tool_name(name);
    if (tag.tag_namespace != kToolTagNamespace) continue;
    if (seen.insert(tag.value).second) out.push_back(std::move(tag.value));
  }
  return out;
}

std::filesystem::path graph_memory_expected_db_path(const types::AgentId& agent_id) {
  return types::duskwell_home_dir() / "agents" / agent_id.to_string() / "plix_memory.db";
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

void log_graph_export_refresh_failure(GraphExportRefreshStep step, std::string_view agent_id,
                                      const std::filesystem::path& path, std::string_view error) {
  switch (step) {
    case GraphExportRefreshStep::Export:
      log()->warn(
          "PLIX graph memory: export failed while refreshing PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT agent_id={} error={}",
          agent_id, error);
      return;
    case GraphExportRefreshStep::Serialize:
      log()->warn(
          "PLIX graph memory: serialize failed for PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT refresh agent_id={} error={}",
          agent_id, error);
      return;
    case GraphExportRefreshStep::CreateParentDir:
      log()->warn(
          "PLIX graph memory: failed to create parent dir for Kestovan graph export agent_id={} path={} error={}",
          agent_id, path.string(), error);
      return;
    case GraphExportRefreshStep::WriteFile:
      log()->warn(
          "PLIX graph memory: failed to write PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT snapshot agent_id={} path={} error={}",
          agent_id, path.string(), error);
      return;
  }
}

}  // namespace kestovan::runtime::agent_loop
