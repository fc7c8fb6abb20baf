// The daemon's Prometheus text and status figures as a scraper and the dashboard read them.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

TEST(DaemonMetrics, ThePlannerBlockIsServedAndNoMetricIsDeclaredTwice) {
  ApiDaemon d;
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto metrics = d.get("/api/metrics");
  ASSERT_EQ(metrics.status, 200u) << metrics.body;
  std::map<std::string, int> help, type;
  std::istringstream lines(metrics.body);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, kind, name;
    words >> hash >> kind >> name;
    if (hash != "#") continue;
    if (kind == "HELP") ++help[name];
    if (kind == "TYPE") ++type[name];
  }
  for (const auto& [name, n] : help) EXPECT_EQ(n, 1) << name;
  for (const auto& [name, n] : type) EXPECT_EQ(n, 1) << name;
  EXPECT_EQ(help.size(), type.size());
  for (const char* name : {"duskwell_planner_native_infer_attempts_total", "duskwell_host_tool_allow_once_denied_total",
                           "duskwell_sticky_workflow_cleared_plain_chat_total"})
    EXPECT_EQ(type[name], 1) << name;
  EXPECT_EQ(metrics.body.find("duskwell_planner_step_"), std::string::npos);

  auto status = nlohmann::json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["resource_governance_metrics"], (nlohmann::json{{"json_read_refusals_total", 0},
                                                                   {"mcp_server_restarts_total", 0},
                                                                   {"mcp_tool_call_timeouts_total", 0},
                                                                   {"mcp_tool_response_truncations_total", 0},
                                                                   {"subprocess_kills_after_timeout_total", 0},
                                                                   {"subprocess_output_truncations_total", 0},
                                                                   {"subprocess_timeouts_total", 0}}));
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
