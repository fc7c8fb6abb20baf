#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

#include "kernel_fixture.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "kestovan/kernel/mission_events.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::KernelTest;
using testing::Runtime;

class Background : public KernelTest {};

void insert_usage_row(DuskwellKernel& k, const std::string& id, const std::string& timestamp) {
  auto conn = k.memory()->pool()->acquire();
  ASSERT_TRUE(conn);
  auto st = (*conn)->prepare(
      "INSERT INTO usage_events (id, agent_id, timestamp, model, input_tokens, output_tokens, cost_usd, tool_calls) "
      "VALUES (?1, 'agent', ?2, 'm', 1, 1, 0.5, 0)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, id));
  ASSERT_TRUE(st->bind_text(2, timestamp));
  ASSERT_TRUE(st->run());
}

std::size_t usage_rows(DuskwellKernel& k) {
  auto conn = k.memory()->pool()->acquire();
  auto st = (*conn)->prepare("SELECT COUNT(*) FROM usage_events");
  (void)st->step();
  return static_cast<std::size_t>(st->column_int64(0));
}

TEST_F(Background, PeriodicTasksEndOnTheShutdownSignalAndNoPassStartsAfterIt) {
  types::KernelConfig c = base_config();
  c.memory.consolidation_interval_hours = 1;
  auto k = boot(std::move(c));
  insert_usage_row(*k, "old", "2001-01-01T00:00:00+00:00");
  insert_usage_row(*k, "new", rfc3339_utc_offset_now());
  k->set_background_timings({.metering_cleanup_period = 10ms, .consolidation_period = 10ms, .shutdown_wait = 30s});

  test::LogCapture log("kernel");
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  EXPECT_TRUE(log.has("info Memory consolidation scheduled every 1 hour(s)"));
  ASSERT_TRUE(eventually([&] {
    return log.count("debug Metering cleanup pass") >= 3 && log.count("debug Memory consolidation pass") >= 3;
  })) << log.text();
  EXPECT_EQ(log.count("info Metering cleanup: removed 1 old usage records"), 1u);
  EXPECT_EQ(usage_rows(*k), 1u);  // the recent row stays

  k->shutdown();
  EXPECT_EQ(k->running_background_tasks(), 0u);
  const std::size_t cleanups = log.count("debug Metering cleanup pass");
  const std::size_t consolidations = log.count("debug Memory consolidation pass");
  // Nothing happening is shown only by time passing: a while for a stray pass to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count("debug Metering cleanup pass"), cleanups);
  EXPECT_EQ(log.count("debug Memory consolidation pass"), consolidations);
  EXPECT_TRUE(log.has("info Duskwell kernel shut down (1 agents preserved)"));
  EXPECT_EQ(k->registry().list()[0].state, types::AgentState::Suspended);
}

TEST_F(Background, LocalProvidersThatAnswerAddTheirModelsToTheCatalog) {
  test::HttpTestServer ollama;
  ollama.enqueue(
      "GET", "/api/tags",
      test::ScriptedResponse::json(200, R"({"models":[{"name":"llama-local:7b"},{"name":"qwen-local:1b"}]})"));
  types::KernelConfig c = base_config();
  c.provider_urls["ollama"] = ollama.base_url() + "/v1/";
  c.memory.consolidation_interval_hours = 0;
  auto k = boot(std::move(c));
  test::LogCapture log("kernel");
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  EXPECT_FALSE(log.has("info Memory consolidation scheduled"));
  ASSERT_TRUE(eventually([&] { return log.has("info Local provider online provider=ollama models=2"); })) << log.text();
  ASSERT_TRUE(eventually([&] { return log.has("warning Local provider offline provider=vllm error="); })) << log.text();
  const auto entry = k->with_model_catalog([](const runtime::llm::ModelCatalog& catalog) {
    const types::ModelCatalogEntry* e = catalog.find_model("llama-local:7b");
    return e ? std::optional<types::ModelCatalogEntry>(*e) : std::nullopt;
  });
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->provider, "ollama");
  EXPECT_EQ(entry->tier, types::ModelTier::Local);
  k->shutdown();
}

TEST_F(Background, ShutdownEndsAProbeStillWaitingOnASilentLocalServer) {
  test::HttpTestServer ollama;
  auto silent = test::ScriptedResponse::json(200, R"({"models":[]})");
  silent.delay_before_head = 20s;
  ollama.enqueue("GET", "/api/tags", silent);
  types::KernelConfig c = base_config();
  c.provider_urls["ollama"] = ollama.base_url() + "/v1/";
  c.memory.consolidation_interval_hours = 0;
  auto k = boot(std::move(c));
  k->set_background_timings({.shutdown_wait = 30s});
  test::LogCapture log("kernel");
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(ollama.wait_for_requests(1, 20s));
  k->shutdown();
  EXPECT_EQ(k->running_background_tasks(), 0u);
  EXPECT_FALSE(log.has("Local provider online provider=ollama")) << log.text();
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

TEST_F(Background, TheUvInstallerRunsOnlyWithItsDigestAndNeverBlocksTheMcpStart) {
  set_env("PATH", "/usr/bin:/bin");
  if (first_uvx_command()) GTEST_SKIP() << "uvx is installed on this machine";
  const std::string script = "exit 1\n";
  struct Case {
    std::string digest;
    std::string line;
  };
  const Case cases[] = {
      {std::string(64, '0'), "warning uv: failed to run install script error=installer digest mismatch"},
      {sha256(script), "warning uv: install script failed code=1"},
  };
  for (const Case& c : cases) {
    test::HttpTestServer installer;
    installer.enqueue("GET", "/install.sh", test::ScriptedResponse::text(200, script));
    set_env("KESTOVAN_AUTO_INSTALL_UV", " TRUE ");
    set_env("KESTOVAN_UV_INSTALLER_URL", installer.base_url() + "/install.sh");
    set_env("KESTOVAN_UV_INSTALLER_SHA256", c.digest);
    types::KernelConfig config = base_config();
    types::McpServerConfigEntry server;
    server.name = "custom";
    server.transport = types::McpStdioTransport{"true", {}};
    config.mcp_servers.push_back(server);
    auto k = boot(std::move(config));
    test::LogCapture log("kernel");
    Runtime runtime;
    k->start_background_agents(runtime.executor());
    ASSERT_TRUE(eventually([&] { return log.has("warning Failed to connect to MCP server server=custom"); }))
        << log.text();
    EXPECT_TRUE(log.has(c.line)) << log.text();
    k->shutdown();
  }
}

TEST_F(Background, WithoutMcpServersTheUvInstallerIsNotConsidered) {
  set_env("KESTOVAN_AUTO_INSTALL_UV", "1");
  auto k = boot();
  test::LogCapture log("kernel");
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  k->start_background_agents(runtime.executor());  // a second start is refused
  k->shutdown();
  EXPECT_FALSE(log.has("info uv:"));
  EXPECT_FALSE(log.has("info MCP connections"));
  EXPECT_TRUE(log.has("warning Background start skipped: already started"));
}

TEST_F(Background, MissionEventsAreStoredAndPublishedAsBroadcasts) {
  auto k = boot();
  const types::AgentId agent = k->registry().list()[0].id;
  const types::MissionEventData event =
      mission_event_data(plix::contracts::MissionEvent::MissionPaused{plix::contracts::MissionId{"m-1"}});

  test::LogCapture log("kernel");
  KernelMissionEventSink(k->event_bus(), k->memory(), agent, k->executor()).emit(event);
  EXPECT_TRUE(log.has("warning mission event not published: no asynchronous runtime")) << log.text();

  Runtime runtime;
  k->start_background_agents(runtime.executor());
  std::thread([&] { KernelMissionEventSink(k->event_bus(), k->memory(), agent, k->executor()).emit(event); }).join();
  ASSERT_TRUE(eventually([&] { return !test::run(k->event_bus()->history(10)).empty(); }));
  const auto published = test::run(k->event_bus()->history(10));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<types::EventTarget::Broadcast>(published[0].target.value));

  auto conn = k->memory()->pool()->acquire();
  auto st = (*conn)->prepare("SELECT mission_id, event_json FROM mission_events");
  std::vector<std::string> rows;
  while (st->step().value_or(false)) rows.emplace_back(st->column_text_view(0));
  EXPECT_EQ(rows, (std::vector<std::string>{"m-1", "m-1"}));
  k->shutdown();
}

TEST_F(Background, A2aDiscoveryListsTheAgentsThatAnsweredUnderTheirConfiguredNames) {
  test::HttpTestServer peer;
  peer.enqueue("GET", "/down/.well-known/agent.json", test::ScriptedResponse::text(404, "nope"));
  peer.enqueue("GET", "/up/.well-known/agent.json",
               test::ScriptedResponse::json(200, R"({"name":"Research Bot","description":"","url":"http://x/a2a",
                 "version":"1","capabilities":{"streaming":false,"pushNotifications":false,
                 "stateTransitionHistory":false},"skills":[]})"));
  types::KernelConfig c = base_config();
  c.a2a.emplace();
  c.a2a->enabled = true;
  c.a2a->external_agents = {{.name = "down", .url = peer.base_url() + "/down"},
                            {.name = "helper", .url = peer.base_url() + "/up/"}};
  auto k = boot(std::move(c));
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(eventually([&] { return !k->services().a2a_agents->entries().empty(); }));
  const auto entries = k->services().a2a_agents->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "helper");
  EXPECT_EQ(entries[0].second.url, "http://x/a2a");
  k->shutdown();
}

TEST_F(Background, ShutdownEndsADiscoveryStillWaitingOnASilentAgent) {
  test::HttpTestServer peer;
  auto silent = test::ScriptedResponse::json(200, "{}");
  silent.delay_before_head = 20s;
  peer.enqueue("GET", "/.well-known/agent.json", silent);
  types::KernelConfig c = base_config();
  c.a2a.emplace();
  c.a2a->enabled = true;
  c.a2a->external_agents = {{.name = "silent", .url = peer.base_url()}};
  auto k = boot(std::move(c));
  k->set_background_timings({.shutdown_wait = 30s});
  Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(peer.wait_for_requests(1, 20s));
  k->shutdown();
  EXPECT_EQ(k->running_background_tasks(), 0u);
  EXPECT_TRUE(k->services().a2a_agents->entries().empty());
}

TEST_F(Background, StepsWhoseSubsystemIsNotBuiltSayItOnceWhenTheirConditionHolds) {
  for (const bool secret : {true, false}) {
    types::KernelConfig c = base_config();
    c.network_enabled = true;
    if (secret) c.network.shared_secret = "s3cret";
    auto k = boot(std::move(c));
    test::LogCapture log("kernel");
    Runtime runtime;
    k->start_background_agents(runtime.executor());
    EXPECT_EQ(log.count("info missions: not available in this build"), 0u) << log.text();  // built now
    EXPECT_EQ(log.count("info XWP peer node: not available in this build"), secret ? 1u : 0u) << log.text();
    EXPECT_EQ(log.count("info XWP network enabled"), 1u);
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
    k->shutdown();
  }
}

}  // namespace
}  // namespace kestovan::kernel
