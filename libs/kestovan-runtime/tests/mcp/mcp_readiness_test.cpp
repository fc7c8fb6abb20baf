#include "kestovan/runtime/mcp/mcp_readiness.hpp"

#include <gtest/gtest.h>

#include "kestovan/base/record.hpp"
#include "kestovan/runtime/mcp/mcp_agent_loop.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "mcp/mcp_readiness_planner.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::mcp::mcp_readiness {
namespace {

using plix::contracts::RepoIntelCapabilityState;

// A stand-in for the PLIX host's classifier: impact with context is ready, impact alone
// degraded, nothing absent.
std::shared_ptr<const RepoIntelClassifier> fake_classifier() {
  auto c = std::make_shared<RepoIntelClassifier>();
  auto has = [](std::string_view tool, std::string_view word) { return tool.find(word) != std::string_view::npos; };
  c->serves_repo_intelligence = [has](std::string_view tool, std::string_view) {
    return has(tool, "impact") || has(tool, "context");
  };
  c->classify_inventory = [has](const std::vector<McpToolSnapshot>& snaps) {
    bool impact = false, context = false;
    for (const auto& s : snaps) {
      impact = impact || has(s.tool, "impact");
      context = context || has(s.tool, "context");
    }
    plix::contracts::RepoIntelCapabilityProfile p;
    if (impact && context) {
      p.state = RepoIntelCapabilityState::Ready;
    } else if (impact || context) {
      p.state = RepoIntelCapabilityState::Degraded;
      p.note = "Some repo-intelligence tools detected; prefer impact+context or impact+query for full workflow.";
    } else {
      p.note = "No repo-intelligence MCP tools detected (query/context/impact). Install a GitNexus-class indexer or "
               "similar.";
    }
    return p;
  };
  return c;
}

TEST(McpReadiness, NothingConnectedIsNotReadyWithTheDefaultTexts) {
  set_repo_intel_classifier(nullptr);
  const auto e = evaluate_from_snapshots({});
  EXPECT_TRUE(e.tool_flags.empty());
  const auto& cal = e.report.checks.at("calendar");
  EXPECT_FALSE(cal.ready);
  EXPECT_EQ(cal.severity, "warn");
  EXPECT_TRUE(cal.remediation.starts_with("Add a calendar MCP server"));
  const auto& repo = e.report.checks.at("repo_intelligence");
  EXPECT_FALSE(repo.ready);
  EXPECT_TRUE(repo.missing_reason->starts_with("No repo-intelligence MCP tools detected (hybrid query"));
  EXPECT_EQ(readiness_digest_json(e.report).dump(),
            R"({"checks":["calendar","repo_intelligence"],"ready":{"calendar":false,"repo_intelligence":false},"v":1})");

  set_repo_intel_classifier(fake_classifier());
  EXPECT_EQ(*evaluate_from_snapshots({}).report.checks.at("repo_intelligence").missing_reason,
            "No repo-intelligence MCP tools detected (query/context/impact). Install a GitNexus-class indexer or "
            "similar.");
  set_repo_intel_classifier(nullptr);
}

TEST(McpReadiness, CalendarToolsAndCalendarLikeServers) {
  set_repo_intel_classifier(nullptr);
  const auto google = evaluate_from_snapshots({{"google-workspace", "mcp_google_workspace_send_mail", "Send"},
                                               {"google-workspace", "mcp_google_workspace_list_files", "Files"}});
  const auto& cal = google.report.checks.at("calendar");
  EXPECT_FALSE(cal.ready);
  EXPECT_TRUE(cal.provider_hints.google_like_server_connected);
  EXPECT_TRUE(cal.remediation.starts_with("A calendar-related MCP server appears connected"));

  const auto ready = evaluate_from_snapshots({{"x", "mcp_x_list_events", ""},
                                              {"x", "mcp_x_create_event", ""},
                                              {"docs", "mcp_docs_technical_search", ""},
                                              {"y", "mcp_y_read", "Reads the SCHEDULE"},
                                              {"z", "mcp_z_other", "nothing"}});
  const auto& c = ready.report.checks.at("calendar");
  EXPECT_TRUE(c.ready);
  EXPECT_EQ(c.severity, "ok");
  EXPECT_EQ(c.remediation, "");
  EXPECT_EQ(c.matched_servers, (std::vector<std::string>{"docs", "x", "y"}));
  EXPECT_EQ(c.matched_tools.size(), 4u);
  EXPECT_EQ(base::to_json(c).find("missing_reason"), std::string::npos);
  EXPECT_EQ(base::to_json(c).rfind(R"({"id":"calendar","label":"Calendar","ready":true,"severity":"ok",)", 0), 0u);
  EXPECT_NE(base::to_json(ready.calendar).find(R"("missing_reason":null)"), std::string::npos);
  EXPECT_EQ(ready.tool_flags[4].second, ToolReadinessFlags{});
  EXPECT_EQ(ready.tool_flags[0].second, ToolReadinessFlags{"calendar"});
}

TEST(McpReadiness, RepositoryIntelligenceFollowsTheClassifiersState) {
  set_repo_intel_classifier(fake_classifier());
  const auto impact_only = evaluate_from_snapshots({{"srv", "mcp_srv_impact_analysis", ""}});
  const auto& repo = impact_only.report.checks.at("repo_intelligence");
  EXPECT_FALSE(repo.ready);
  EXPECT_EQ(repo.matched_tools, (std::vector<std::string>{"mcp_srv_impact_analysis"}));
  EXPECT_EQ(*repo.missing_reason,
            "Some repo-intelligence tools detected; prefer impact+context or impact+query for full workflow.");
  EXPECT_TRUE(evaluate_from_snapshots({{"s", "mcp_s_impact", ""}, {"s", "mcp_s_context", ""}})
                  .report.checks.at("repo_intelligence")
                  .ready);
  EXPECT_EQ(flags_for_tool("srv", "mcp_srv_impact_analysis", ""), ToolReadinessFlags{"repo_intelligence"});
  EXPECT_EQ(flags_for_tool("srv", "mcp_srv_calendar_impact", ""),
            (ToolReadinessFlags{"calendar", "repo_intelligence"}));
  set_repo_intel_classifier(nullptr);
  EXPECT_EQ(flags_for_tool("srv", "mcp_srv_impact_analysis", ""), ToolReadinessFlags{});
}

TEST(McpReadiness, TheAppendixIsCutOnACharacterBoundary) {
  ReadinessReport empty;
  EXPECT_EQ(format_prompt_appendix(empty, 1200), "");
  ReadinessReport r;
  ReadinessCheckResult c;
  c.id = "calendar";
  c.missing_reason = std::string(200, 'r');
  r.checks.emplace("calendar", c);
  const std::string full = format_prompt_appendix(r, 100000);
  EXPECT_EQ(full,
            "## MCP tool readiness (host snapshot)\nSchema v1 — use MCP tools only when the relevant check is ready; "
            "do not assume OS-level calendar APIs.\n- calendar: not_ready — " +
                std::string(160, 'r'));
  EXPECT_EQ(format_prompt_appendix(r, 0), "\n…");
  // A cut inside the em-dash of the schema line moves back to its start.
  const std::size_t dash = full.find("—");
  EXPECT_EQ(format_prompt_appendix(r, dash + 2), full.substr(0, dash) + "\n…");
  EXPECT_EQ(format_prompt_appendix(r, dash + 3), full.substr(0, dash + 3) + "\n…");
}

// A connection that only lists tools.
class ListingConnection final : public tools::McpConnection {
 public:
  ListingConnection(std::string server, std::vector<std::string> names) : server_(std::move(server)) {
    for (auto& n : names) tools_.push_back({std::move(n), "", nlohmann::json::object()});
  }
  std::string server_name() const override { return server_; }
  std::vector<types::ToolDefinition> tools() const override { return tools_; }
  boost::asio::awaitable<tools::ToolOutcome> call_tool(std::string, nlohmann::json) override {
    co_return std::string();
  }
  boost::asio::awaitable<std::optional<std::string>> maybe_refresh_connection() override { co_return std::nullopt; }
  void touch() override {}
  boost::asio::awaitable<std::expected<std::vector<tools::McpResourceItem>, std::string>> read_resource(
      std::string) override {
    co_return std::vector<tools::McpResourceItem>{};
  }

 private:
  std::string server_;
  std::vector<types::ToolDefinition> tools_;
};

TEST(McpReadiness, TheLoopSeesTheLiveConnectionsReport) {
  set_repo_intel_classifier(nullptr);
  std::vector<std::shared_ptr<tools::McpConnection>> live = {
      std::make_shared<ListingConnection>("cal", std::vector<std::string>{"mcp_cal_list_events"}),
      std::make_shared<ListingConnection>("fs", std::vector<std::string>{"mcp_fs_read_file"})};
  LiveMcpConnections connections([&] { return live; });
  const auto snapshot = test::run(connections.readiness_and_policy_hint());
  EXPECT_EQ(snapshot.workspace_policy_hint, "");
  EXPECT_EQ(snapshot.report.checks.at("calendar")["matched_servers"], nlohmann::json::array({"cal"}));
  EXPECT_EQ(connections.readiness_digest_json(snapshot.report).dump(),
            R"({"checks":["calendar","repo_intelligence"],"ready":{"calendar":true,"repo_intelligence":false},"v":1})");
  const auto direct = evaluate_from_connections(live).report;
  EXPECT_EQ(connections.format_prompt_appendix(snapshot.report, 1200), format_prompt_appendix(direct, 1200));
  EXPECT_NE(format_prompt_appendix(direct, 1200).find("- calendar: ready\n- repo_intelligence: not_ready — "),
            std::string::npos);

  const auto hints = planner_context_hints_from_connections(live);
  EXPECT_EQ(hints.context_freshness, "unknown");
  EXPECT_EQ(hints.repo_intelligence_mcp_ready, false);
  EXPECT_EQ(hints.freshness_known_at_plan_time, false);
  EXPECT_FALSE(hints.impact_considered_prior_to_run);
}

}  // namespace
}  // namespace kestovan::runtime::mcp::mcp_readiness
