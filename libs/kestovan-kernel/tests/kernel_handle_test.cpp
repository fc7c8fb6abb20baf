#include "kestovan/runtime/kernel_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using testing::KernelTest;

class KernelHandleTest : public KernelTest {
 protected:
  template <class Awaitable>
  auto run(Awaitable a) {
    return kestovan::test::run_on(pool_, std::move(a));
  }

  asio::thread_pool pool_{2};
};

TEST_F(KernelHandleTest, KillingAnAgentDeletesItsInferenceSessionOnTheService) {
  test::HttpTestServer service;
  set_env("TESSIK_NATIVE_INFER_URL", service.base_url());
  set_env("TESSIK_NATIVE_INFER_API_KEY", "sk-svc");
  auto k = boot();
  auto h = k->kernel_handle();
  auto spawned = run(h->spawn_agent("name = \"planner\"\n", std::nullopt)).value();
  const auto id = *types::AgentId::from_str(spawned.first);
  const auto session_id = k->registry().get(id)->session_id;
  auto session = k->memory()->sessions().get_session(session_id).value();
  ASSERT_TRUE(session.has_value());
  memory::PersistedInferControlPlane plane;
  plane.infer_session_id = base::Uuid::v4();
  plane.infer_base_url = service.base_url() + "/tessik/v1";
  session->infer_control_plane = plane;
  ASSERT_TRUE(k->memory()->sessions().save_session(*session).has_value());

  ASSERT_TRUE(h->kill_agent(spawned.first).has_value());
  ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(10)));
  const auto deleted = service.requests()[0];
  EXPECT_EQ(deleted.method, "DELETE");
  EXPECT_EQ(deleted.target, "/tessik/v1/infer/session/" + plane.infer_session_id.to_string());
  EXPECT_EQ(deleted.header("Authorization"), "Bearer sk-svc");
}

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
    auto pending = kestovan::test::spawn_future(pool_,
        h->request_tool_grant_approval("agent-x", "web_fetch", "use-1", std::string(600, 'a'),
                                                                 nlohmann::json::object()));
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

TEST_F(KernelHandleTest, HandleSpawnsCheckTheParentsGrantsAndWorkspace) {
  auto k = boot();
  auto h = k->kernel_handle();
  auto lead =
      run(h->spawn_agent("name = \"lead\"\n[capabilities]\ntools = [\"file_read\", \"web_fetch\"]\n", std::nullopt));
  ASSERT_TRUE(lead.has_value()) << lead.error();
  EXPECT_EQ(lead->second, "lead");
  const auto parent = lead->first;
  const std::string workspaces = k->config().effective_workspaces_dir().string();
  struct Case {
    std::string toml;
    std::string error;  // empty: spawns
  };
  const Case cases[] = {
      {"name = \"ok\"\n[capabilities]\ntools = [\"web_fetch\"]\n", ""},
      {"name = \"greedy\"\n[capabilities]\ntools = [\"shell_exec\"]\n",
       "Privilege escalation denied: child requests ToolInvoke(\"shell_exec\") but parent does not have a matching "
       "grant"},
      {"name = \"spawner\"\n[capabilities]\nagent_spawn = true\n",
       "Privilege escalation denied: child requests AgentSpawn but parent does not have a matching grant"},
      {"name = \"roamer\"\nworkspace = \"/etc\"\n",
       "Spawn failed: workspace \"/etc\" lies outside the parent's workspace"},
      {"name = \"climber\"\nworkspace = \"" + workspaces + "/../escaped\"\n", "Spawn failed: workspace "},
      {"name = \"nested\"\nworkspace = \"" + workspaces + "/lead/nested\"\n", ""},
      {"name = \"../up\"\n",
       "Spawn failed: Invalid input: Agent name must be a single plain path component: \"../up\""},
      {"name = ", "Invalid manifest: "},
  };
  for (const auto& c : cases) {
    auto r = run(h->spawn_agent(c.toml, parent));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.toml << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.toml;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(k->config().effective_workspaces_dir().parent_path() / "escaped"));
  // The checked form holds the child to the grants the caller names.
  auto checked = run(h->spawn_agent_checked("name = \"c\"\n[capabilities]\ntools = [\"file_write\"]\n", std::nullopt,
                                            {types::Capability::ToolInvoke("*")}));
  EXPECT_TRUE(checked.has_value());
  auto refused = run(h->spawn_agent_checked("name = \"d\"\n[capabilities]\ntools = [\"file_write\"]\n", std::nullopt,
                                            {types::Capability::ToolInvoke("file_read")}));
  EXPECT_FALSE(refused.has_value());
  // Without a parent (or with a parent text that is no id) no inheritance applies.
  EXPECT_TRUE(run(h->spawn_agent("name = \"top\"\n[capabilities]\nagent_spawn = true\n", "not-a-uuid")).has_value());
  EXPECT_TRUE(k->registry().find_by_name("top")->parent == std::nullopt);
}

TEST_F(KernelHandleTest, ContextSpawnsParkTheRightContext) {
  auto k = boot();
  auto h = k->kernel_handle();
  auto parent = run(h->spawn_agent("name = \"orchestrator\"\n", std::nullopt)).value();
  const auto parent_id = *types::AgentId::from_str(parent.first);

  auto child = run(h->spawn_agent_with_context("name = \"worker\"\n", parent.first, std::nullopt)).value();
  const auto child_id = *types::AgentId::from_str(child.first);
  auto ctx = k->take_pending_orchestration_context(child_id);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->orchestrator_id, parent_id);
  EXPECT_EQ(ctx->call_chain.back(), child_id);
  EXPECT_FALSE(k->take_pending_orchestration_context(child_id));  // taken once
  // The parent's grants bound a context spawn too, and a refused one parks nothing.
  auto greedy = run(h->spawn_agent_with_context("name = \"greedy\"\n[capabilities]\ntools = [\"shell_exec\"]\n",
                                                parent.first, std::nullopt));
  ASSERT_FALSE(greedy.has_value());
  EXPECT_TRUE(greedy.error().starts_with("Privilege escalation denied: ")) << greedy.error();
  EXPECT_FALSE(k->registry().find_by_name("greedy"));

  auto alone = run(h->spawn_agent_with_context("name = \"alone\"\n", std::nullopt, std::nullopt)).value();
  const auto alone_id = *types::AgentId::from_str(alone.first);
  EXPECT_EQ(k->take_pending_orchestration_context(alone_id)->orchestrator_id, alone_id);
  EXPECT_FALSE(run(h->spawn_agent_with_context("name = \"alone\"\n", std::nullopt, std::nullopt)).has_value());
}

TEST_F(KernelHandleTest, LookupsResolveIdsAndNames) {
  auto k = boot();
  auto h = k->kernel_handle();
  auto a = run(h->spawn_agent("name = \"Researcher\"\ndescription = \"digs through papers\"\ntags = [\"Science\"]\n",
                              std::nullopt))
               .value();
  const auto ghost = types::AgentId::generate();
  EXPECT_EQ(h->resolve_agent_id(ghost.to_string()).value(), ghost);  // an id is taken as it stands
  EXPECT_EQ(h->resolve_agent_id("Researcher").value().to_string(), a.first);
  EXPECT_EQ(h->resolve_agent_id("researcher").error(), "Agent not found: researcher");
  EXPECT_EQ(h->find_agents("PAPERS").size(), 1u);
  EXPECT_EQ(h->find_agents("science").size(), 1u);
  EXPECT_EQ(h->find_agents("").size(), h->list_agents().size());
  EXPECT_EQ(h->agent_workspace_root("Researcher"), h->agent_workspace_root(a.first));
  EXPECT_TRUE(h->agent_workspace_root("Researcher").has_value());
  EXPECT_EQ(h->agent_workspace_root("nobody"), std::nullopt);
  const auto info = h->find_agents("papers").front();
  EXPECT_EQ(info.state, "Running");
  EXPECT_EQ(info.name, "Researcher");

  const auto before = k->registry().get(*types::AgentId::from_str(a.first))->last_active;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the clock must move for a later stamp
  h->touch_agent("not-an-id");
  h->touch_agent(a.first);
  EXPECT_GT(k->registry().get(*types::AgentId::from_str(a.first))->last_active, before);
}

// Notes which of the services a kill reached for the watched agent, in order.
struct KillWitness : BackgroundExecutor, TriggerEngine, CronScheduler, InferenceTeardown, AuditLog {
  types::AgentId watched;
  std::vector<std::string> calls;
  void note(const types::AgentId& a, std::string what) {
    if (a == watched) calls.push_back(std::move(what));
  }
  void stop_agent(const types::AgentId& a) override { note(a, "background stopped"); }
  std::size_t remove_agent_triggers(const types::AgentId& a) override {
    note(a, "triggers removed");
    return 1;
  }
  std::size_t remove_agent_jobs(const types::AgentId& a) override {
    note(a, "cron jobs removed");
    return 1;
  }
  std::expected<void, std::string> persist() override {
    calls.emplace_back("cron saved");
    return {};
  }
  void teardown_best_effort(std::vector<memory::PersistedInferControlPlane>) override {
    calls.emplace_back("inference torn down");
  }
  std::string record(std::string_view agent, AuditAction action, std::string_view detail, std::string_view) override {
    if (action == AuditAction::AgentKill && agent == watched.to_string())
      calls.push_back("audited " + std::string(detail));
    return {};
  }
};

TEST_F(KernelHandleTest, AKillReleasesEveryServiceThatHeldTheAgent) {
  auto k = boot();
  auto h = k->kernel_handle();
  auto parent = run(h->spawn_agent("name = \"boss\"\n[resources]\nmax_subagents = 1\n", std::nullopt)).value();
  const auto pid = *types::AgentId::from_str(parent.first);
  auto child = k->spawn_agent_with_parent(
      [] {
        types::AgentManifest m;
        m.name = "temp";
        return m;
      }(),
      pid);
  ASSERT_TRUE(child);
  k->park_orchestration_context(
      *child, types::OrchestrationContext::new_root(
                  *child, types::OrchestrationPattern(types::OrchestrationPatternAlternatives::AdHoc{}), std::nullopt));
  k->add_pool_worker("pool-a", *child);
  k->add_pool_worker("pool-b", pid);
  k->add_pool_worker("pool-b", *child);
  ASSERT_TRUE(k->capabilities().granted(*child));
  const auto session = k->registry().get(*child)->session_id;
  auto witness = std::make_shared<KillWitness>();
  witness->watched = *child;
  k->services().background = witness;
  k->services().triggers = witness;
  k->services().cron = witness;
  k->services().inference_teardown = witness;
  k->services().audit = witness;

  ASSERT_TRUE(h->kill_agent(child->to_string()).has_value());
  EXPECT_EQ(witness->calls, (std::vector<std::string>{"background stopped", "triggers removed", "cron jobs removed",
                                                      "cron saved", "inference torn down", "audited name=temp"}));
  EXPECT_FALSE(k->memory()->sessions().get_session(session).value().has_value());
  EXPECT_FALSE(k->registry().get(*child));
  EXPECT_FALSE(k->capabilities().granted(*child));
  EXPECT_FALSE(k->scheduler().used_tokens(*child));
  EXPECT_FALSE(k->take_pending_orchestration_context(*child));
  EXPECT_TRUE(k->pool_workers("pool-a").empty());
  EXPECT_EQ(k->pool_workers("pool-b"), std::vector<types::AgentId>{pid});
  EXPECT_TRUE(k->registry().get(pid)->children.empty());
  const auto rows = k->memory()->structured().load_all_agents().value();
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const types::AgentEntry& e) { return e.id == *child; }));

  // The parent at its one-child limit may spawn again.
  EXPECT_TRUE(run(h->spawn_agent("name = \"temp2\"\n", parent.first)).has_value());

  EXPECT_EQ(h->kill_agent("nope").error(), "Invalid agent ID");
  EXPECT_EQ(h->kill_agent(child->to_string()).error(), "Kill failed: Agent not found: " + child->to_string());
}

TEST_F(KernelHandleTest, InterAgentNoticesAreCutOnACharacterBoundaryAndReachTheRecipient) {
  auto k = boot();
  auto h = k->kernel_handle();
  auto a = run(h->spawn_agent("name = \"a\"\n", std::nullopt)).value();
  auto b = run(h->spawn_agent("name = \"b\"\n", std::nullopt)).value();
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\u20ac";  // 300 bytes
  ASSERT_TRUE(run(h->notify_inter_agent_message(a.first, "b", three_byte)).has_value());
  const auto last = run(k->event_bus()->history(1)).front();
  const auto& notice = std::get<types::AgentMessage>(last.payload.value);
  EXPECT_EQ(notice.content.size(), 198u);
  EXPECT_EQ(notice.role, types::MessageRole::Agent);
  EXPECT_EQ(last.target.get_if<types::EventTargetAlternatives::Agent>()->id.to_string(), b.first);
  EXPECT_EQ(run(h->notify_inter_agent_message("a", "b", "hi")).error(), "Invalid from_agent_id: a");
  EXPECT_EQ(run(h->notify_inter_agent_message(a.first, "B", "hi")).error(), "Agent not found: B");
  EXPECT_EQ(run(h->send_to_agent("nobody", "hi")).error(), "Agent not found: nobody");
}

TEST_F(KernelHandleTest, SharedServicesAnswerAsAnEmptyKernelDoes) {
  auto k = boot();
  auto h = k->kernel_handle();
  ASSERT_TRUE(h->memory_store("b", 1).has_value());
  ASSERT_TRUE(h->memory_store("ab", 2).has_value());
  ASSERT_TRUE(h->memory_store("a", 3).has_value());
  auto listed = h->memory_list("a").value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "a");
  EXPECT_EQ(listed[1].first, "ab");
  EXPECT_TRUE(h->memory_list("A").value().empty());

  auto task = run(h->task_post("t", "d", std::nullopt, std::nullopt, nlohmann::json{{"x", 1}}, 5)).value();
  const auto agent = types::AgentId::generate().to_string();
  auto claimed = run(h->task_claim(agent, std::nullopt, 0)).value();
  ASSERT_TRUE(claimed);
  ASSERT_TRUE(run(h->task_complete(task, "done")).has_value());
  EXPECT_TRUE(run(h->task_complete("missing", "x")).error().starts_with("Task complete failed: "));
  EXPECT_EQ(run(h->task_list(std::string("completed"))).value().size(), 1u);

  EXPECT_EQ(run(h->cron_create(agent, nlohmann::json{{"name", 3}})).error(), "Missing 'name' field");
  EXPECT_TRUE(run(h->cron_create(agent, nlohmann::json{{"name", "n"}})).error().starts_with("Invalid schedule: "));
  EXPECT_TRUE(run(h->cron_cancel(agent, "x")).error().starts_with("Invalid job ID: "));
  EXPECT_EQ(h->hand_status("browser").error(), "No active instance found for hand 'browser'");
  EXPECT_TRUE(h->hand_deactivate("x").error().starts_with("Invalid instance ID: "));
  EXPECT_TRUE(h->list_channels_summary().starts_with("No channel adapters are registered yet."));
  EXPECT_EQ(run(h->send_channel_message("telegram", "1", "hi", std::nullopt)).error(),
            "Channel 'telegram' not found. Available channels: []");
  runtime::a2a::AgentCard card{.name = "Research Bot", .url = "http://127.0.0.1:9/a2a"};
  k->services().a2a_agents->replace({{"configured", card}, {"later", card}});
  EXPECT_EQ(h->get_a2a_agent_url("RESEARCH BOT"), "http://127.0.0.1:9/a2a");
  EXPECT_EQ(h->get_a2a_agent_url("Research"), std::nullopt);
}

// An outbound adapter that is only listed.
struct ListedAdapter : ChannelAdapter {
  asio::awaitable<std::expected<void, std::string>> send(std::string, ChannelOutbound,
                                                         std::optional<std::string>) override {
    co_return std::expected<void, std::string>();
  }
};

TEST_F(KernelHandleTest, ConfiguredDefaultRecipientsAnswerAndShowInTheChannelList) {
  auto config = base_config();
  config.channels.telegram.emplace().default_chat_id = "-100200";
  config.channels.discord.emplace().default_channel_id = "998877";
  config.channels.slack.emplace();
  auto k = boot(config);
  auto h = k->kernel_handle();
  // A configured default counts whether or not the adapter runs; names match exactly.
  EXPECT_EQ(run(h->get_channel_default_recipient("telegram")), "-100200");
  EXPECT_EQ(run(h->get_channel_default_recipient("discord")), "998877");
  EXPECT_EQ(run(h->get_channel_default_recipient("Telegram")), std::nullopt);
  EXPECT_EQ(run(h->get_channel_default_recipient("slack")), std::nullopt);

  for (const auto* name : {"telegram", "discord", "slack"})
    k->services().channel_adapters->set(name, std::make_shared<ListedAdapter>());
  const auto summary = h->list_channels_summary();
  EXPECT_NE(summary.find("  \u2022 discord \u2014 default_channel_id is set\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  \u2022 telegram \u2014 default_chat_id is set \u2014 recipient may be omitted in "
                         "channel_send\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("  \u2022 slack \u2014 pass `recipient` unless your integration defines a default\n"),
            std::string::npos)
      << summary;
}

TEST_F(KernelHandleTest, WithoutDefaultsTheListAsksForARecipient) {
  auto config = base_config();
  config.channels.telegram.emplace();
  auto k = boot(config);
  auto h = k->kernel_handle();
  EXPECT_EQ(run(h->get_channel_default_recipient("telegram")), std::nullopt);
  EXPECT_EQ(run(h->get_channel_default_recipient("discord")), std::nullopt);
  for (const auto* name : {"telegram", "discord"})
    k->services().channel_adapters->set(name, std::make_shared<ListedAdapter>());
  const auto summary = h->list_channels_summary();
  EXPECT_NE(summary.find("discord \u2014 pass recipient explicitly\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("telegram \u2014 set [channels.telegram].default_chat_id to omit recipient in channel_send\n"),
            std::string::npos)
      << summary;
}

// Jobs with their owners, as a scheduler keeps them.
struct OwnedJobs : CronScheduler {
  std::map<std::string, types::AgentId> owner;
  bool available() const override { return true; }
  std::expected<void, std::string> remove_job(const types::AgentId& agent, const base::Uuid& job) override {
    auto it = owner.find(job.to_string());
    if (it == owner.end() || it->second != agent) return std::unexpected("Job not found: " + job.to_string());
    owner.erase(it);
    return {};
  }
};

TEST_F(KernelHandleTest, AnAgentCancelsOnlyItsOwnCronJobs) {
  auto k = boot();
  auto h = k->kernel_handle();
  auto jobs = std::make_shared<OwnedJobs>();
  k->services().cron = jobs;
  const auto owner = types::AgentId::generate();
  const auto other = types::AgentId::generate();
  const auto job = base::Uuid::v4().to_string();
  jobs->owner.emplace(job, owner);
  EXPECT_EQ(run(h->cron_cancel(other.to_string(), job)).error(), "Job not found: " + job);
  EXPECT_TRUE(jobs->owner.contains(job));
  EXPECT_TRUE(run(h->cron_cancel(owner.to_string(), job)).has_value());
  EXPECT_FALSE(jobs->owner.contains(job));
  EXPECT_TRUE(run(h->cron_cancel("not-an-agent", job)).error().starts_with("Invalid agent ID: "));
}

TEST_F(KernelHandleTest, QuestionsWaitBetweenTheirBoundsAndMapTheResolution) {
  auto k = boot();
  auto h = k->kernel_handle();
  struct Case {
    std::uint64_t asked, waits;
    types::ApprovalDecision decision;
    std::optional<std::string> answer;
    std::expected<std::string, std::string> result;
  };
  const Case cases[] = {
      {5, 60, types::ApprovalDecision::Approved, "yes", std::string("yes")},
      {1000, 300, types::ApprovalDecision::Approved, std::nullopt,
       std::unexpected(std::string("Question approved but no answer was provided by the operator"))},
      {120, 120, types::ApprovalDecision::Denied, std::nullopt,
       std::unexpected(std::string("Operator declined to answer the question"))},
  };
  for (const auto& c : cases) {
    auto pending =
        kestovan::test::spawn_future(pool_, h->request_user_question("agent", "Which one?", std::nullopt, c.asked));
    ASSERT_TRUE(testing::eventually([&] { return !k->approval_manager().list_pending().empty(); }));
    const auto req = k->approval_manager().list_pending().front();
    EXPECT_EQ(req.timeout_secs, c.waits);
    EXPECT_EQ(req.tool_name, "ask_user");
    ASSERT_TRUE(k->approval_manager().resolve_with_scope(req.id, c.decision, std::nullopt, c.answer, "op"));
    EXPECT_EQ(pending.get(), c.result);
  }
}

TEST_F(KernelHandleTest, BindingsKeepTheMostSpecificFirstAndTheirArrivalOrderOtherwise) {
  auto k = boot();
  const auto before = k->bindings().size();
  auto binding = [](std::string agent, auto tweak) {
    types::AgentBinding b;
    b.agent = std::move(agent);
    tweak(b.match_rule);
    return b;
  };
  k->add_binding(binding("channel", [](auto& r) { r.channel = "telegram"; }));
  k->add_binding(binding("peer", [](auto& r) { r.peer_id = "42"; }));
  k->add_binding(binding("roles", [](auto& r) { r.roles = {"admin"}; }));
  k->add_binding(binding("account", [](auto& r) { r.account_id = "acc"; }));
  std::vector<std::string> order;
  for (const auto& b : k->bindings()) order.push_back(b.agent);
  order.resize(4);
  EXPECT_EQ(order, (std::vector<std::string>{"peer", "roles", "account", "channel"}));
  EXPECT_EQ(k->remove_binding(k->bindings().size()), std::nullopt);
  EXPECT_EQ(k->remove_binding(0)->agent, "peer");
  EXPECT_EQ(k->bindings().size(), before + 3);
}

}  // namespace
}  // namespace kestovan::kernel
