#include "kestovan/runtime/kernel_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using testing::KernelTest;

class KernelHandleTest : public KernelTest {
 protected:
  template <class Awaitable>
  auto run(Awaitable a) {
    return asio::co_spawn(pool_, std::move(a), asio::use_future).get();
  }

  asio::thread_pool pool_{2};
};

TEST_F(KernelHandleTest, TheHandleIsWeakAndAnswersOnceTheKernelIsGone) {
  auto k = boot();
  auto handle = k->kernel_handle();
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->memory_store("k", 1).has_value());
  k->shutdown();
  k.reset();  // the handle must not keep the kernel (and its data-home lock) alive
  EXPECT_EQ(handle->memory_recall("k").error(), "Kernel is no longer running");
  EXPECT_NE(handle->agent_pid_registry(), nullptr);
  EXPECT_FALSE(handle->requires_approval("shell_exec"));
}

TEST_F(KernelHandleTest, SharedMemoryIsOneNamespaceForEveryHandle) {
  auto k = boot();
  auto a = k->kernel_handle();
  auto b = k->kernel_handle();
  ASSERT_TRUE(a->memory_store("plan", nlohmann::json{{"step", 1}}).has_value());
  ASSERT_TRUE(a->memory_store("plan", nlohmann::json{{"step", 2}}).has_value());
  EXPECT_EQ(b->memory_recall("plan").value(), (nlohmann::json{{"step", 2}}));
  EXPECT_EQ(b->memory_recall("never").value(), std::nullopt);
}

TEST_F(KernelHandleTest, ProviderUrlsPreferTheConfiguredOverrideOverTheCatalog) {
  auto config = base_config();
  config.provider_urls["openai"] = "http://127.0.0.1:9/v1";
  auto k = boot(config);
  auto h = k->kernel_handle();
  EXPECT_EQ(h->lookup_provider_url("openai"), "http://127.0.0.1:9/v1");
  const auto catalog_url = k->with_model_catalog([](const runtime::llm::ModelCatalog& c) {
    const auto* p = c.get_provider("anthropic");
    return p ? p->base_url : std::string();
  });
  EXPECT_EQ(h->lookup_provider_url("anthropic").value_or(""), catalog_url);
  EXPECT_EQ(h->lookup_provider_url("no-such-provider"), std::nullopt);
  EXPECT_EQ(h->live_llm_config(), k->driver_factory()->live_llm_config());
}

TEST_F(KernelHandleTest, ToolGrantsWaitAtLeastFiveMinutesAndReportTheScope) {
  auto k = boot();
  auto h = k->kernel_handle();
  struct Case {
    types::ApprovalDecision decision;
    std::optional<types::ApprovalScope> scope;
    std::optional<types::ApprovalScope> expected;
  };
  const Case cases[] = {
      {types::ApprovalDecision::Approved, types::ApprovalScope::SessionTurn, types::ApprovalScope::SessionTurn},
      {types::ApprovalDecision::Approved, std::nullopt, types::ApprovalScope::OnceOnly},
      {types::ApprovalDecision::Denied, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto pending = asio::co_spawn(pool_,
                                  h->request_tool_grant_approval("agent-x", "web_fetch", "use-1", std::string(600, 'a'),
                                                                 nlohmann::json::object()),
                                  asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return !k->approval_manager().list_pending().empty(); }));
    const auto req = k->approval_manager().list_pending().front();
    EXPECT_EQ(req.timeout_secs, 300u);
    EXPECT_EQ(req.kind, types::ApprovalKind::OneTimeToolGrant);
    EXPECT_EQ(req.tool_use_id, "use-1");
    EXPECT_EQ(req.action_summary.size(), 512u);
    EXPECT_EQ(req.risk_level, types::RiskLevel::Medium);
    ASSERT_TRUE(k->approval_manager().resolve_with_scope(req.id, c.decision, c.scope, std::nullopt, "op").has_value());
    EXPECT_EQ(pending.get().value(), c.expected);
  }
}

TEST_F(KernelHandleTest, TheWrittenApprovalListIsReadFromTheFile) {
  auto k = boot();
  auto h = k->kernel_handle();
  EXPECT_FALSE(h->approval_list_written_explicitly());
  std::ofstream(k->config().home_dir / "config.toml") << "[approval]\nrequire_approval = [\"shell_exec\"]\n";
  EXPECT_TRUE(h->approval_list_written_explicitly());
}

TEST_F(KernelHandleTest, GraphWritesAnnounceTheirLearningEvent) {
  auto k = boot();
  auto h = k->kernel_handle();
  const auto agent = types::AgentId::generate().to_string();
  struct Case {
    std::string kind;
    std::vector<std::string> node_ids;
    std::optional<std::string> trace_id;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"trajectory", {"n1"}, std::nullopt, {"GraphMemoryWrite", "TrajectoryRecorded"}},
      {"trajectory", {""}, std::nullopt, {"GraphMemoryWrite"}},
      {"Failure", {"n1"}, std::nullopt, {"GraphMemoryWrite"}},
      {"failure", {"n1"}, std::nullopt, {"GraphMemoryWrite", "FailureLearned"}},
      {"improvement_proposal", {"n1"}, "not-a-uuid", {"GraphMemoryWrite"}},
      {"improvement_proposal",
       {"n1"},
       " " + base::Uuid::v4().to_string() + " ",
       {"GraphMemoryWrite", "ImprovementProposalAdopted"}},
  };
  std::size_t seen = run(k->event_bus()->history(1000)).size();
  for (const auto& c : cases) {
    types::GraphMemoryWriteProvenance p;
    p.node_ids = c.node_ids;
    p.trace_id = c.trace_id;
    ASSERT_TRUE(run(h->notify_graph_memory_write(agent, c.kind, p)).has_value());
    const auto all = run(k->event_bus()->history(1000));
    std::vector<std::string> names;
    for (std::size_t i = all.size() - seen; i-- > 0;)  // newest first
      names.emplace_back(std::get<types::SystemEvent>(all[i].payload.value).name());
    seen = all.size();
    EXPECT_EQ(names, c.events) << c.kind;
  }
  EXPECT_EQ(run(h->notify_graph_memory_write("nobody", "trajectory", std::nullopt)).error(), "Agent not found: nobody");
}

}  // namespace
}  // namespace kestovan::kernel
