// The daemon's own routes over loopback: health, status, version, metrics, commands,
// shutdown, the dashboard page with its files, and the sideload status.

#include <gtest/gtest.h>

#include <fstream>

#include "api_fixture.hpp"
#include "kestovan/api/webchat/dashboard_assets.hpp"
#include "support/temp_dir.hpp"
#include "webchat/webchat.hpp"

namespace kestovan::api {
namespace {

using test::HttpClient;
namespace fs = std::filesystem;

// Keys of every object, at every level, in ascending byte order.
bool keys_sorted(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first && !(last < k)) return false;
      first = false;
      last = k;
      if (!keys_sorted(v)) return false;
    }
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (!keys_sorted(v)) return false;
  }
  return true;
}

class Routes : public test::ApiTest {
 protected:
  HttpClient client() { return HttpClient("127.0.0.1", port()); }
};

TEST_F(Routes, HealthProbesTheDatabaseAndDegradesWhenNoConnectionComes) {
  start();
  auto c = client();
  EXPECT_EQ(c.get("/api/health").body, R"({"status":"ok","version":"0.8.0"})");
  auto detail = c.get("/api/health/detail").json();
  EXPECT_EQ(detail["status"], "ok");
  EXPECT_EQ(detail["database"], "connected");
  EXPECT_EQ(detail["config_warnings"].is_array(), true);
  EXPECT_EQ(detail["agent_count"], 0);
  EXPECT_EQ(detail["panic_count"], 0);
  EXPECT_EQ(detail["restart_count"], 0);
  EXPECT_TRUE(detail["uptime_seconds"].is_number_unsigned());

  // A pool of one connection, held by the test: the probe's wait runs out.
  types::MemoryConfig tight;
  tight.max_connections = 1;
  tight.acquire_timeout_ms = 50;
  auto small = memory::MemorySubstrate::open(home.data_home() / "data" / "small.db", tight, 0.1f);
  ASSERT_TRUE(small);
  kernel->memory_ = *small;
  auto held = (*small)->pool()->acquire();
  ASSERT_TRUE(held);
  kernel->supervisor_.record_panic();
  kernel->add_agent("one");
  EXPECT_EQ(c.get("/api/health").body, R"({"status":"degraded","version":"0.8.0"})");
  auto degraded = c.get("/api/health/detail");
  EXPECT_EQ(degraded.status, 200u);
  EXPECT_EQ(degraded.json()["database"], "error");
  EXPECT_EQ(degraded.json()["status"], "degraded");
  EXPECT_EQ(degraded.json()["panic_count"], 1);
  EXPECT_EQ(degraded.json()["agent_count"], 1);
  EXPECT_TRUE(keys_sorted(nlohmann::ordered_json::parse(degraded.body)));
}

TEST_F(Routes, VersionIsTheFixedBuildIdentity) {
  start();
  EXPECT_EQ(client().get("/api/version").body,
            R"({"arch":"aarch64","build_date":"dev","compiler_version":"unknown","git_sha":"unknown",)"
            R"("name":"duskwell","platform":"macos","version":"0.8.0"})");
}

TEST_F(Routes, TheStatusSnapshotHasItsKeysInOrderAgentRowsAndFallbacks) {
  kernel->edit_config([](types::KernelConfig& c) {
    c.adaptive_eco.semantic_floor = 0.85f;
    c.log_level = "debug";
  });
  kernel->add_agent("alpha");
  kernel->add_agent("beta", types::AgentState::Suspended);
  kestovan::test::EnvGuard forced("PLIX_RUNTIME_ENGINE", "1");
  start();
  auto r = client().get("/api/status");
  ASSERT_EQ(r.status, 200u);
  auto ordered = nlohmann::ordered_json::parse(r.body);
  EXPECT_TRUE(keys_sorted(ordered));
  EXPECT_EQ(ordered.begin().key(), "adaptive_eco");
  EXPECT_EQ(ordered.size(), 26u);
  auto s = r.json();
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["version"], "0.8.0");
  EXPECT_EQ(s["log_level"], "debug");
  EXPECT_EQ(s["home_dir"], home.data_home().string());
  EXPECT_EQ(s["config_schema_version_binary"], 1);
  EXPECT_EQ(s["agent_count"], 2);
  ASSERT_EQ(s["agents"].size(), 2u);
  auto listed = kernel->registry().list();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& row = s["agents"][i];
    EXPECT_EQ(row["name"], listed[i].name);  // the registry's own order
    EXPECT_EQ(row["id"], listed[i].id.to_string());
    EXPECT_EQ(row["profile"], nullptr);
    EXPECT_EQ(row["mode"], "full");
    EXPECT_EQ(row["model_provider"], "default");
    EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(row["state"], listed[i].name == "alpha" ? "Running" : "Suspended");
  }
  EXPECT_EQ(r.body.find("\"semantic_floor\":0.8500000238418579") != std::string::npos, true);
  EXPECT_EQ(
      s["eco_compression"],
      (nlohmann::json{{"agents", nlohmann::json::array()}, {"modes", nlohmann::json::object()}, {"window", "7d"}}));
  EXPECT_EQ(s["quota_enforcement"]["window"], "7d");
  EXPECT_TRUE(s["quota_enforcement"]["total_est_cost_avoided_usd"].is_number_float());
  EXPECT_EQ(s["graph_memory_prompt_accounting"]["latest_caps_hash"], nullptr);
  EXPECT_EQ(s["graph_memory_prompt_accounting"]["turns"], 0);
  EXPECT_EQ(s["kestovan_runtime_plix"]["plix_runtime_engine_forced_by_env"], true);
  EXPECT_EQ(s["kestovan_runtime_plix"]["plix_runtime_engine_env_disabled"], false);
  EXPECT_EQ(s["kestovan_runtime_plix"]["plix_tagger"], true);
}

TEST_F(Routes, OnlyTheOneCharacterOneForcesTheEngine) {
  start();
  for (auto [value, forced] : {std::pair{"1", true}, {"true", false}, {" 1", false}, {"01", false}}) {
    kestovan::test::EnvGuard env("PLIX_RUNTIME_ENGINE", value);
    EXPECT_EQ(client().get("/api/status").json()["kestovan_runtime_plix"]["plix_runtime_engine_forced_by_env"], forced)
        << value;
  }
}

TEST_F(Routes, AFailingSnapshotBuilderAnswersPanicAndTheDaemonGoesOn) {
  RouterOptions o = generous();
  o.counters.memory_context_metrics = []() -> nlohmann::json { throw std::runtime_error("boom"); };
  start(std::move(o));
  auto c = client();
  auto body = c.get("/api/status");
  EXPECT_EQ(body.status, 200u);
  EXPECT_EQ(body.body, R"({"status":"error","detail":"panic"})");
  // The daemon keeps serving.
  EXPECT_EQ(c.get("/api/health").status, 200u);
}

TEST_F(Routes, QuotaSummaryFromTheLedgerIsCopiedWithNullForNaN) {
  RouterOptions o = generous();
  o.counters.quota_block_summary = [](std::uint32_t days) -> std::expected<QuotaBlockSummary, std::string> {
    QuotaBlockSummary q;
    q.window = std::to_string(days) + "d";
    q.block_count = 3;
    q.est_input_tokens_avoided = 10;
    q.est_cost_avoided_usd = std::nan("");
    q.by_reason["hourly"] = nlohmann::json{{"blocks", 3}};
    return q;
  };
  start(std::move(o));
  auto q = client().get("/api/status").json()["quota_enforcement"];
  EXPECT_EQ(q, (nlohmann::json{{"block_count", 3},
                               {"by_reason", {{"hourly", {{"blocks", 3}}}}},
                               {"total_est_cost_avoided_usd", nullptr},
                               {"total_est_input_tokens_avoided", 10},
                               {"total_est_output_tokens_avoided", 0},
                               {"window", "7d"}}));
}

TEST_F(Routes, TheStatusBuilderRunsOnALargeStack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's larger frames outgrow the fixed stack this test fills";
#endif
  RouterOptions o = generous();
  // Deep nesting: encoding recurses once per level.
  o.counters.memory_context_metrics = [] {
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i) {
      nlohmann::json outer = nlohmann::json::array();
      outer.push_back(std::move(deep));
      deep = std::move(outer);
    }
    return deep;
  };
  start(std::move(o));
  auto r = client().get("/api/status");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(std::string(10000, '[')), std::string::npos);
}

std::string expected_metrics_head(std::size_t active, std::size_t total) {
  return "# HELP duskwell_agents_active Number of active agents.\n"
         "# TYPE duskwell_agents_active gauge\n"
         "duskwell_agents_active " +
         std::to_string(active) +
         "\n"
         "# HELP duskwell_agents_total Total number of registered agents.\n"
         "# TYPE duskwell_agents_total gauge\n"
         "duskwell_agents_total " +
         std::to_string(total) +
         "\n\n"
         "# HELP duskwell_tokens_total Total tokens consumed (rolling hourly window).\n"
         "# TYPE duskwell_tokens_total gauge\n"
         "# HELP duskwell_tool_calls_total Total tool calls (rolling hourly window).\n"
         "# TYPE duskwell_tool_calls_total gauge\n";
}

constexpr std::string_view kMetricsTail =
    "# HELP duskwell_plix_runtime_bridge_cache_hits_total Total plix-runtime bridge cache hits.\n"
    "# TYPE duskwell_plix_runtime_bridge_cache_hits_total counter\n"
    "duskwell_plix_runtime_bridge_cache_hits_total 0\n"
    "# HELP duskwell_plix_runtime_bridge_cache_misses_total Total plix-runtime bridge cache misses.\n"
    "# TYPE duskwell_plix_runtime_bridge_cache_misses_total counter\n"
    "duskwell_plix_runtime_bridge_cache_misses_total 0\n"
    "# HELP duskwell_plix_runtime_bridge_construct_failures_total Total plix-runtime bridge construction failures.\n"
    "# TYPE duskwell_plix_runtime_bridge_construct_failures_total counter\n"
    "duskwell_plix_runtime_bridge_construct_failures_total 0\n"
    "# HELP duskwell_plix_runtime_bridge_run_failures_total Total plix-runtime bridge run failures.\n"
    "# TYPE duskwell_plix_runtime_bridge_run_failures_total counter\n"
    "duskwell_plix_runtime_bridge_run_failures_total 0\n"
    "\n"
    "# HELP duskwell_info Kestovan version and build info.\n"
    "# TYPE duskwell_info gauge\n"
    "duskwell_info{version=\"0.8.0\"} 1\n";

TEST_F(Routes, MetricsWithoutAgentsAreTheFixedDocument) {
  RouterOptions o = generous();
  o.counters.plix_runtime_bridge_metrics = [] { return nlohmann::json("not an object"); };
  start(std::move(o));
  auto r = client().get("/api/metrics");
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto& doc = r.body;
  auto uptime_end = doc.find("\n\n");
  EXPECT_TRUE(
      doc.starts_with("# HELP duskwell_uptime_seconds Time since daemon started.\n"
                      "# TYPE duskwell_uptime_seconds gauge\nduskwell_uptime_seconds "));
  std::string rest = doc.substr(uptime_end + 2);
  std::string expected = expected_metrics_head(0, 0) +
                         "\n"
                         "# HELP duskwell_panics_total Total supervisor panics since start.\n"
                         "# TYPE duskwell_panics_total counter\n"
                         "duskwell_panics_total 0\n"
                         "# HELP duskwell_restarts_total Total supervisor restarts since start.\n"
                         "# TYPE duskwell_restarts_total counter\n"
                         "duskwell_restarts_total 0\n\n" +
                         kernel->llm_metrics()->render_prometheus() + std::string(kMetricsTail);
  EXPECT_EQ(rest, expected);
}

TEST_F(Routes, MetricsCountRunningAgentsAndShowUsageWindowsWithEscapedLabels) {
  auto quoted = kernel->add_agent("say \"hi\"\\now");
  kernel->add_agent("idle", types::AgentState::Crashed);
  kernel->scheduler_.register_agent(quoted, {});
  kernel->scheduler_.record_usage(quoted, types::TokenUsage{40, 2});
  start();
  auto doc = client().get("/api/metrics").body;
  EXPECT_NE(doc.find(expected_metrics_head(1, 2) +
                     "duskwell_tokens_total{agent=\"say \\\"hi\\\"\\\\now\",provider=\"default\",model=\"default\"} "
                     "42\n"
                     "duskwell_tool_calls_total{agent=\"say \\\"hi\\\"\\\\now\"} 0\n\n"),
            std::string::npos)
      << doc;
  EXPECT_TRUE(doc.ends_with(kMetricsTail));
}

TEST_F(Routes, TheCommandListHasTheChannelDashboardAndSkillCommands) {
  std::string long_desc;
  for (int i = 0; i < 100; ++i) long_desc += "\xd0\xb6";  // 100 two-byte characters
  kernel->skills = std::vector<SkillSummary>{{"help", "Skill help"}, {"empty", ""}, {"long", long_desc}};
  start();
  auto list = client().get("/api/commands").json()["commands"];
  ASSERT_EQ(list.size(), 35u);
  EXPECT_EQ(list[0], (nlohmann::json{{"cmd", "/start"}, {"desc", "Show welcome message"}, {"source", "channel"}}));
  EXPECT_EQ(list[26]["cmd"], "/a2a");
  EXPECT_EQ(list[27], (nlohmann::json{{"cmd", "/context"}, {"desc", "Show context window usage & pressure"}}));
  EXPECT_EQ(list[31], (nlohmann::json{{"cmd", "/exit"}, {"desc", "Disconnect from agent"}}));
  EXPECT_EQ(list[32], (nlohmann::json{{"cmd", "/help"}, {"desc", "Skill help"}, {"source", "skill"}}));
  EXPECT_EQ(list[33]["desc"], "Skill: empty");
  EXPECT_EQ(list[34]["desc"].get<std::string>().size(), 160u);  // 80 characters, never half of one

  // Every change of the installed skills shows in the next list, a changed description too.
  kernel->skills = std::vector<SkillSummary>{{"help", "Skill help, revised"}, {"empty", ""}};
  list = client().get("/api/commands").json()["commands"];
  ASSERT_EQ(list.size(), 34u);
  EXPECT_EQ(list[32]["desc"], "Skill help, revised");
  kernel->skills = std::vector<SkillSummary>{};
  EXPECT_EQ(client().get("/api/commands").json()["commands"].size(), 32u);

  kernel->skills = std::nullopt;  // the skill registry cannot be read
  EXPECT_EQ(client().get("/api/commands").json()["commands"].size(), 32u);
}

TEST_F(Routes, ShutdownAuditsStopsTheKernelAndSignalsTheHost) {
  start();
  auto waiter = server->state()->on_shutdown();
  EXPECT_FALSE(waiter.borrow());
  auto r = client().send({"POST", "/api/shutdown", {}, {}});
  EXPECT_EQ(r.body, R"({"status":"shutting_down"})");
  EXPECT_EQ(kernel->shutdowns.load(), 1);
  EXPECT_TRUE(waiter.borrow());
  EXPECT_EQ(
      kernel->audits(),
      (std::vector<test::AuditRecord>{{"system", AuditAction::ConfigChange, "shutdown requested via API", "ok"}}));
}

std::string nonce_of_csp(const std::string& csp) {
  auto at = csp.find("'nonce-");
  return csp.substr(at + 7, 36);
}

TEST_F(Routes, ThePageGetsAFreshNonceAndTheAnalyticsScript) {
  start();
  auto c = client();
  auto a = c.get("/");
  auto b = c.get("/");
  EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("x-kestovan-dashboard-source"), "embedded");
  auto nonce = nonce_of_csp(a.header("content-security-policy").value_or(""));
  EXPECT_NE(nonce, nonce_of_csp(b.header("content-security-policy").value_or("")));
  EXPECT_EQ(a.body.find("__NONCE__"), std::string::npos);
  EXPECT_NE(a.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_EQ(a.body.find(kPosthogConfigPlaceholder), std::string::npos);
  EXPECT_NE(a.body.find("window.__KESTOVAN_POSTHOG__={\"configured\":false};"
                        "window.__KESTOVAN_SERVER_PRODUCT_TELEMETRY__=true;\n</script>"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home.data_home() / "product_analytics_daemon_distinct_id.json"));
  {
    kestovan::test::EnvGuard off("KESTOVAN_SERVER_PRODUCT_DAILY_POSTHOG", " Off ");
    EXPECT_NE(c.get("/").body.find("window.__KESTOVAN_SERVER_PRODUCT_TELEMETRY__=false;\n"), std::string::npos);
  }
  auto csp = a.header("content-security-policy").value_or("");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'nonce-" + nonce + "' 'unsafe-eval'; style-src"));
  EXPECT_NE(csp.find("; connect-src 'self' ws://localhost:* ws://127.0.0.1:* wss://localhost:* wss://127.0.0.1:* "
                     "https://eu-assets.i.posthog.com https://eu.i.posthog.com https://us-assets.i.posthog.com "
                     "https://us.i.posthog.com https://us.posthog.com; font-src"),
            std::string::npos);
  EXPECT_TRUE(csp.ends_with("; object-src 'none'; base-uri 'self'; form-action 'self'"));
}

TEST_F(Routes, TheStaticFilesAreTheEmbeddedCopies) {
  start();
  auto c = client();
  auto sw = c.get("/sw.js");
  EXPECT_EQ(sw.body, "self.addEventListener('fetch', (event) => {\n  event.respondWith(fetch(event.request));\n});\n");
  EXPECT_EQ(sw.header("content-type"), "application/javascript");
  auto manifest = c.get("/manifest.json");
  EXPECT_EQ(manifest.body.size(), 367u);
  EXPECT_EQ(manifest.header("content-type"), "application/manifest+json");
  EXPECT_EQ(manifest.json()["icons"][1]["sizes"], "512x512");
  auto png_size = [](const std::string& png) {
    auto be32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
             (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(png[25], 6);  // RGBA
    return std::pair{be32(16), be32(20)};
  };
  EXPECT_EQ(png_size(c.get("/assets/kestovan-logo.png").body), (std::pair{1024, 1024}));
  EXPECT_EQ(png_size(c.get("/logo.png").body), (std::pair{512, 512}));
  auto ico = c.get("/favicon.ico");
  EXPECT_EQ(ico.header("content-type"), "image/x-icon");
  ASSERT_EQ(ico.body.size(), 728u);
  EXPECT_EQ(ico.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(ico.body.substr(23, 3), "PNG");
}

// A dashboard of the tests' own: a development directory whose page carries the
// placeholders twice, and a pending-reload marker that cannot be cleared.
class DiskDashboard final : public DashboardAssets {
 public:
  DashboardSource resolve_dashboard_source(const fs::path&) const override {
    return {DashboardSource::Kind::DevDisk, "/dev/tree"};
  }
  std::string assemble_html(const DashboardSource&) const override {
    return "<script nonce=\"__NONCE__\">/*__KESTOVAN_POSTHOG_CONFIG__*/\n</script><script "
           "nonce=\"__NONCE__\"></script>";
  }
  std::string read_bytes(const DashboardSource&, std::string_view rel, std::string_view) const override {
    return "disk:" + std::string(rel);
  }
  std::string read_text(const DashboardSource& s, std::string_view rel, std::string_view e) const override {
    return read_bytes(s, rel, e);
  }
  std::optional<InstalledDashboardManifest> load_installed_manifest(const fs::path&) const override {
    return std::nullopt;
  }
  std::optional<InstalledDashboardManifest> load_pending_reload(const fs::path&) const override { return std::nullopt; }
  std::expected<void, std::string> clear_pending_reload(const fs::path&) const override {
    return std::unexpected(std::string("IO: Permission denied (os error 13)"));
  }
};

TEST_F(Routes, ADirectorySourceIsNamedInTheHeaderAndServesItsFiles) {
  RouterOptions o = generous();
  o.dashboard = std::make_shared<DiskDashboard>();
  start(std::move(o));
  auto c = client();
  auto page = c.get("/");
  EXPECT_EQ(page.header("x-kestovan-dashboard-source"), "dev-disk");
  auto nonce = nonce_of_csp(page.header("content-security-policy").value_or(""));
  EXPECT_EQ(page.body, "<script nonce=\"" + nonce +
                           "\">window.__KESTOVAN_POSTHOG__={\"configured\":false};window.__KESTOVAN_SERVER_PRODUCT_"
                           "TELEMETRY__=true;\n</script><script nonce=\"" +
                           nonce + "\"></script>");
  EXPECT_EQ(c.get("/logo.png").body, "disk:logo.png");
  EXPECT_EQ(c.get("/assets/kestovan-logo.png").body, "disk:assets/kestovan-logo.png");
  EXPECT_EQ(c.get("/api/dashboard/sideload-status").body,
            R"({"source":"dev-disk","installed":null,"pending_reload":null})");
  auto ack = c.send({"POST", "/api/dashboard/sideload-reload-ack", {}, {}});
  EXPECT_EQ(ack.status, 500u);
  EXPECT_EQ(ack.body, R"j({"error":"IO: Permission denied (os error 13)","ok":false})j");
}

TEST_F(Routes, SideloadStatusReadsTheRecordsAndTheAcknowledgementClearsTheMarker) {
  start();
  auto c = client();
  EXPECT_EQ(c.get("/api/dashboard/sideload-status").body,
            R"({"source":"embedded","installed":null,"pending_reload":null})");
  auto dir = home.data_home() / "dashboard";
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json") << R"({"installed_at":"2026-01-02T03:04:05Z","sha256":"ab","version":"1.2.3"})";
  std::ofstream(dir / "pending_reload.json") << R"({"version":"1.2.4","sha256":"cd","installed_at":"t"})";
  EXPECT_EQ(
      c.get("/api/dashboard/sideload-status").body,
      R"({"source":"embedded","installed":{"version":"1.2.3","sha256":"ab","installed_at":"2026-01-02T03:04:05Z"},)"
      R"("pending_reload":{"version":"1.2.4","sha256":"cd","installed_at":"t"}})");
  EXPECT_EQ(c.send({"POST", "/api/dashboard/sideload-reload-ack", {}, {}}).body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(dir / "pending_reload.json"));
  EXPECT_TRUE(fs::exists(dir / "manifest.json"));
  EXPECT_EQ(c.send({"POST", "/api/dashboard/sideload-reload-ack", {}, {}}).body, R"({"ok":true})");
  std::ofstream(dir / "manifest.json") << "not json";
  EXPECT_EQ(c.get("/api/dashboard/sideload-status").json()["installed"], nullptr);
}

TEST(Analytics, AConfiguredKeyBringsTheInstallIdAndTheCaptureHostsOrigin) {
  kestovan::test::TempDir home;
  webchat::AnalyticsSettings none{"  ", "https://us.i.posthog.com"};
  EXPECT_EQ(webchat::dashboard_posthog_window_js(home.path(), none),
            R"(window.__KESTOVAN_POSTHOG__={"configured":false};)");
  EXPECT_FALSE(fs::exists(home.path() / "product_analytics_daemon_distinct_id.json"));

  webchat::AnalyticsSettings key{"phc_key", " https://eu.i.posthog.com// "};
  auto js = webchat::dashboard_posthog_window_js(home.path(), key);
  auto stored = nlohmann::json::parse(std::ifstream(home.path() / "product_analytics_daemon_distinct_id.json"));
  auto id = stored["distinct_id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(js,
            "window.__KESTOVAN_POSTHOG__={\"apiKey\":\"phc_key\",\"api_host\":\"https://eu.i.posthog.com\","
            "\"configured\":true,\"distinct_id\":\"" +
                id + "\"};");
  EXPECT_EQ(webchat::dashboard_posthog_window_js(home.path(), key), js);  // the id is kept

  auto origins = [](std::string host) { return webchat::posthog_connect_src_origins({"", std::move(host)}); };
  const std::string fixed =
      "https://eu-assets.i.posthog.com https://eu.i.posthog.com https://us-assets.i.posthog.com "
      "https://us.i.posthog.com https://us.posthog.com";
  EXPECT_EQ(origins("https://us.i.posthog.com"), fixed);
  EXPECT_EQ(origins("ph.example.com"), fixed);
  EXPECT_EQ(origins("http://ph.example.com:8443/ingest?x=1"), "http://ph.example.com:8443 " + fixed);
}

}  // namespace
}  // namespace kestovan::api
