// The graph-memory write hook and the records a finished turn stores.
#include "kestovan/runtime/agent_loop/graph_memory_trace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>

#include "agent_loop/fakes.hpp"
#include "kestovan/base/ascii.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using json = nlohmann::json;

TEST(GraphMemorySseHook, NoticesGoToTheKernelAndFailuresOnlyLog) {
  boost::asio::io_context io;
  EXPECT_FALSE(graph_memory_sse_hook(nullptr, io.get_executor()));

  auto kernel = std::make_shared<fakes::FakeKernel>();
  auto& counters = graph::memory_context_counters();
  const auto ok_before = counters.graph_memory_kernel_notify_ok_total.load();
  const auto err_before = counters.graph_memory_kernel_notify_err_total.load();
  auto hook = graph_memory_sse_hook(kernel, io.get_executor());
  ASSERT_TRUE(hook);
  GraphMemoryWriteProvenance p;
  p.node_ids = {"n1"};
  p.reason = std::string("turn complete");
  (**hook)("agent-1", "turn_complete", p);
  EXPECT_TRUE(kernel->notices().empty());  // delivered by a task of its own, not by the call
  io.run();
  ASSERT_EQ(kernel->notices().size(), 1u);
  EXPECT_EQ(kernel->notices()[0].kind, "turn_complete");
  ASSERT_TRUE(kernel->notices()[0].provenance);
  EXPECT_EQ(kernel->notices()[0].provenance->node_ids, p.node_ids);
  EXPECT_EQ(kernel->notices()[0].provenance->reason, p.reason);

  test::LogCapture log("runtime");
  kernel->notify_result = std::unexpected(std::string("kernel shutting down"));
  (**hook)("agent-1", "fact_extracted", std::nullopt);
  io.restart();
  io.run();
  EXPECT_NE(log.text().find("warning GraphMemoryWrite kernel notify failed (dashboard timeline/SSE may miss this "
                            "write) agent_id=agent-1 kind=fact_extracted error=kernel shutting down"),
            std::string::npos);
  EXPECT_EQ(counters.graph_memory_kernel_notify_ok_total.load() - ok_before, 1u);
  EXPECT_EQ(counters.graph_memory_kernel_notify_err_total.load() - err_before, 1u);
}

TEST(GraphMemoryTurnTrace, Members) {
  types::OrchestrationContext empty_trace;
  types::OrchestrationContext traced;
  traced.trace_id = "t-9";
  EXPECT_EQ(graph_memory_turn_trace_json("a1", &empty_trace, nullptr, nullptr), json({{"agent_id", "a1"}}));
  EXPECT_TRUE(graph_memory_trace_fact_tags(&empty_trace).empty());
  EXPECT_FALSE(graph_memory_pattern_trace_id(nullptr));
  EXPECT_EQ(graph_memory_trace_fact_tags(&traced), (std::vector<std::string>{"trace_id:t-9"}));
  EXPECT_EQ(graph_memory_pattern_trace_id(&traced), std::optional<std::string>("t-9"));

  plix::compression::CompressionMetrics m;
  m.mode = plix::compression::EfficientMode::Balanced;
  m.original_tokens_est = 100;
  m.compressed_tokens_est = 80;
  m.tokens_saved_est = 20;
  m.elapsed_ms = 3;
  m.savings_ratio_pct = std::nanf("");
  m.semantic_preservation_score = 0.75f;
  json eco = {{"effective_mode", "balanced"}};
  auto trace = graph_memory_turn_trace_json("a1", &traced, &m, &eco);
  EXPECT_EQ(trace, json({{"adaptive_eco", eco},
                         {"agent_id", "a1"},
                         {"compression",
                          {{"compressed_tokens_est", 80},
                           {"elapsed_ms", 3},
                           {"mode", "balanced"},
                           {"original_tokens_est", 100},
                           {"savings_ratio_pct", nullptr},
                           {"semantic_preservation_score", 0.75},
                           {"tokens_saved_est", 20}}},
                         {"trace_id", "t-9"}}));
}

class LowerTagger : public ToolNameTagger {
 public:
  SemanticTag map_tool_name(std::string_view name) const override {
    std::string v = base::ascii_lower(base::utf8::trim(name));
    if (v == "websearch") v = "web_search";
    return {v, v == "skip_me" ? "other" : "tool", 1.0f};
  }
};

TEST(CanonicalToolNames, TrimmedFoldedFirstSeen) {
  LowerTagger tagger;
  std::vector<std::string> names = {"  ", "web_search", "WebSearch", "file_read", "skip_me", "web_search"};
  EXPECT_EQ(canonicalize_turn_tool_names_for_graph_storage(names, tagger),
            (std::vector<std::string>{"web_search", "file_read"}));
}

TEST(GraphMemoryPaths, ExpectedDatabaseAndDigest) {
  test::TempHome home;
  auto id = types::AgentId::generate();
  EXPECT_EQ(graph_memory_expected_db_path(id), home.data_home() / "agents" / id.to_string() / "plix_memory.db");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(GraphExportRefreshWarnings, OnePerStep) {
  test::LogCapture log("runtime");
  log_graph_export_refresh_failure(GraphExportRefreshStep::WriteFile, "a1", "/x/export.json", "disk full");
  log_graph_export_refresh_failure(GraphExportRefreshStep::Export, "a1", {}, "locked");
  auto text = log.text();
  EXPECT_NE(text.find("warning PLIX graph memory: failed to write PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT snapshot "
                      "agent_id=a1 path=/x/export.json error=disk full"),
            std::string::npos);
  EXPECT_NE(text.find("warning PLIX graph memory: export failed while refreshing PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT "
                      "agent_id=a1 error=locked"),
            std::string::npos);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
