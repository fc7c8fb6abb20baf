// The kernel-service tools over a booted kernel on a temporary home: the real cron scheduler and
// its job file, the task queue and shared memory in the real database, the knowledge graph, the
// event bus, installed hands and outbound channel adapters.

#include "kestovan/runtime/tools/service_tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "support/async.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = runtime::tools;
using nlohmann::json;
using testing::KernelTest;

class ServiceToolsTest : public KernelTest {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return kestovan::test::run_on(pool_, std::move(a));
  }
  void start(types::KernelConfig config) {
    kernel_ = boot(std::move(config));
    ASSERT_NE(kernel_, nullptr);
    handle_ = kernel_->kernel_handle();
  }
  void start() { start(base_config()); }
  runtime::KernelHandle* h() { return handle_.get(); }
  // The jobs of the scheduler's file, without its run bookkeeping.
  json job_file() const {
    std::ifstream in(kernel_->config().home_dir / "cron_jobs.json");
    json jobs = json::array();
    for (const auto& record : json::parse(in)) jobs.push_back(record.at("job"));
    return jobs;
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<DuskwellKernel> kernel_;
  std::shared_ptr<runtime::KernelHandle> handle_;
  const std::string me_ = types::AgentId::generate().to_string();
  const std::string other_ = types::AgentId::generate().to_string();
};

constexpr const char* kNoKernel = "Kernel handle not available. Inter-agent tools require a running kernel.";

// ---- schedules and cron jobs ----

TEST_F(ServiceToolsTest, ScheduleCreateBuildsTheJobTheKernelStores) {
  start();
  auto created =
      run(rt::tool_schedule_create({{"description", "Check inbox"}, {"schedule", "every 5 minutes"}}, h(), me_));
  ASSERT_TRUE(created) << created.error();
  const json answer = json::parse(*created);
  EXPECT_EQ(answer["status"], "created");
  EXPECT_EQ(created->find(' '), std::string::npos);  // compact

  const json stored = job_file();
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  const json& job = stored[0];
  EXPECT_EQ(job["id"], answer["job_id"]);
  EXPECT_EQ(job["agent_id"], me_);
  EXPECT_EQ(job["name"], "Check-inbox");
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["schedule"]["kind"], "cron");
  EXPECT_EQ(job["schedule"]["expr"], "*/5 * * * *");
  EXPECT_EQ(job["action"]["kind"], "agent_turn");
  EXPECT_EQ(job["action"]["message"], "[Scheduled] Check inbox");
  EXPECT_EQ(job["action"]["timeout_secs"], 300);
  EXPECT_EQ(job["delivery"], (json{{"kind", "none"}}));

  // Timeouts are clamped into 10..3600; anything but a non-negative integer is 300.
  const std::pair<json, int> timeouts[] = {{5, 10}, {5000, 3600}, {-1, 300}, {12.5, 300}, {"60", 300}};
  for (const auto& [given, want] : timeouts) {
    auto made = run(rt::tool_schedule_create({{"description", "run prog"},
                                              {"schedule", "hourly"},
                                              {"program_path", "jobs/a.plix"},
                                              {"action", {{"kind", "system_event"}, {"text", "ignored"}}},
                                              {"timeout_secs", given},
                                              {"enabled", "false"},
                                              {"delivery", "none"}},
                                             h(), me_));
    ASSERT_TRUE(made) << made.error();
    const std::string id = json::parse(*made)["job_id"];
    for (const auto& j : job_file()) {
      if (j["id"] != id) continue;
      EXPECT_EQ(j["action"]["kind"], "plix_run");
      EXPECT_EQ(j["action"]["program_path"], "jobs/a.plix");
      EXPECT_EQ(j["action"]["timeout_secs"], want) << given;
      EXPECT_EQ(j["enabled"], true);
      EXPECT_EQ(j["delivery"]["kind"], "none");
    }
  }

  auto disabled = run(rt::tool_schedule_create(
      {{"description", "!!!"}, {"schedule", "0 9 * * 1-5"}, {"message", "ping"}, {"enabled", false}}, h(), me_));
  ASSERT_TRUE(disabled) << disabled.error();
  const std::string disabled_id = json::parse(*disabled)["job_id"];
  for (const auto& j : job_file())
    if (j["id"] == disabled_id) {
      EXPECT_EQ(j["name"], "___");
      EXPECT_EQ(j["enabled"], false);
      EXPECT_EQ(j["action"]["message"], "[Scheduled] ping");
    }

  // The kernel's own rules and texts hold.
  EXPECT_EQ(
      run(rt::tool_schedule_create({{"description", "x"}, {"schedule", "daily"}, {"timeout_secs", 1000}}, h(), me_))
          .error(),
      "Invalid input: timeout_secs too large (1000, max 600)");
  EXPECT_EQ(
      run(rt::tool_schedule_action_create(
              {{"action", "build"}, {"args", "x"}, {"timeout_secs", 5}, {"description", "b"}, {"schedule", "daily"}},
              h(), me_))
          .error(),
      "Invalid input: timeout_secs too small (5, min 10)");
  EXPECT_EQ(run(rt::tool_schedule_create({{"description", "x"}, {"schedule", "every 60 minutes"}}, h(), me_)).error(),
            "Minutes must be 1-59, got 60");
  EXPECT_EQ(run(rt::tool_schedule_create({{"schedule", "daily"}}, h(), me_)).error(),
            "Missing 'description' parameter");
  EXPECT_EQ(run(rt::tool_schedule_create({{"description", "x"}}, h(), std::nullopt)).error(),
            "Agent ID required for schedule_create");
  EXPECT_EQ(run(rt::tool_schedule_create({}, nullptr, me_)).error(), kNoKernel);
  EXPECT_EQ(run(rt::tool_schedule_action_create({{"action", json::object()}}, nullptr, me_)).error(),
            "schedule_action_create: missing required `action` parameter");
  EXPECT_EQ(job_file().size(), 7u);  // nothing stored by a refused call
}

TEST_F(ServiceToolsTest, WorkspaceActionSchedulesCarryOnlyWellTypedMembers) {
  start();
  auto made = run(rt::tool_schedule_action_create({{"action", "deploy"},
                                                   {"args", {"--fast"}},
                                                   {"env", "x"},
                                                   {"mode", "oneshot"},
                                                   {"timeout_secs", 120},
                                                   {"description", "Deploy site"},
                                                   {"schedule", "weekdays at 6pm"}},
                                                  h(), me_));
  ASSERT_TRUE(made) << made.error();
  const json job = job_file().at(0);
  EXPECT_EQ(job["schedule"]["expr"], "0 18 * * 1-5");
  EXPECT_EQ(job["action"]["kind"], "workspace_action");
  EXPECT_EQ(job["action"]["action_name"], "deploy");
  EXPECT_EQ(job["action"]["args"], (json{"--fast"}));
  EXPECT_EQ(job["action"]["mode"], "oneshot");
  EXPECT_EQ(job["action"]["timeout_secs"], 120);
  EXPECT_TRUE(job["action"]["env"].is_null() || job["action"]["env"].empty()) << job.dump();
}

TEST_F(ServiceToolsTest, JobsAreListedAndCancelledOnlyByTheirOwner) {
  start();
  EXPECT_EQ(run(rt::tool_schedule_list(h(), me_)).value(), "[]");
  auto created = run(rt::tool_cron_create({{"name", "standup"},
                                           {"schedule", {{"kind", "cron"}, {"expr", "0 9 * * *"}}},
                                           {"action", {{"kind", "system_event"}, {"text", "standup"}}},
                                           {"agent_id", other_}},
                                          h(), me_));
  ASSERT_TRUE(created) << created.error();
  const std::string id = json::parse(*created)["job_id"];
  EXPECT_EQ(*created, json({{"job_id", id}, {"status", "created"}}).dump());

  auto listed = run(rt::tool_cron_list(h(), me_));
  ASSERT_TRUE(listed) << listed.error();
  const json jobs = json::parse(*listed);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(*listed, jobs.dump(2));     // pretty, members in name order
  EXPECT_EQ(jobs[0]["agent_id"], me_);  // the owner is the caller, never the record's member
  EXPECT_EQ(run(rt::tool_schedule_list(h(), me_)).value(), *listed);

  // Another agent sees none of it and cannot end it: its cancel reads as a missing job.
  EXPECT_EQ(run(rt::tool_cron_list(h(), other_)).value(), "[]");
  const auto foreign = run(rt::tool_cron_cancel({{"job_id", id}}, h(), other_));
  const std::string ghost = types::AgentId::generate().to_string();
  const auto missing = run(rt::tool_cron_cancel({{"job_id", ghost}}, h(), other_));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Internal error: Cron job " + id + " not found");
  EXPECT_EQ(missing.error(), "Internal error: Cron job " + ghost + " not found");
  EXPECT_EQ(job_file().size(), 1u);
  EXPECT_EQ(run(rt::tool_schedule_delete({{"job_id", id}}, h(), std::nullopt)).error(),
            "Agent ID required for schedule_delete");
  EXPECT_EQ(run(rt::tool_cron_cancel({{"job_id", id}}, h(), std::nullopt)).error(),
            "Agent ID required for cron_cancel");

  // The owner's cancel echoes the id as written; a second one finds nothing.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(rt::tool_schedule_delete({{"job_id", 42}, {"id", upper}}, h(), me_)).value(),
            "Cron job '" + upper + "' cancelled.");
  EXPECT_EQ(job_file(), json::array());
  EXPECT_EQ(run(rt::tool_cron_cancel({{"job_id", id}}, h(), me_)).error(),
            "Internal error: Cron job " + id + " not found");
  EXPECT_EQ(run(rt::tool_schedule_delete({}, nullptr, me_)).error(),
            "Missing 'job_id' or 'id' parameter (cron job UUID)");
  EXPECT_EQ(run(rt::tool_cron_create(json("text"), h(), me_)).error(), "Missing 'name' field");
}

TEST_F(ServiceToolsTest, TheLegacyNoteOnlyForAStoredNonEmptyArray) {
  start();
  const std::string note =
      "\n\n(Legacy note: old memory-only schedule entries exist under __duskwell_schedules \u2014 they never ran on "
      "a timer. New jobs use the kernel cron file; ignore or clear stale memory keys if you migrated.)";
  EXPECT_EQ(note.size(), 199u);
  const std::pair<json, bool> cases[] = {{json::array(), false}, {json{{"a", 1}}, false}, {json{1}, true}};
  for (const auto& [stored, noted] : cases) {
    ASSERT_TRUE(h()->memory_store("__duskwell_schedules", stored));
    EXPECT_EQ(run(rt::tool_schedule_list(h(), me_)).value(), noted ? "[]" + note : "[]") << stored;
  }
}

TEST_F(ServiceToolsTest, AWebhookTheFetchGuardRefusesIsRefusedAtCreation) {
  auto config = base_config();
  config.web.fetch.ssrf_allowed_hosts = {"10.1.2.3"};
  start(config);
  const auto job = [](const std::string& url) {
    return json{{"name", "hook"},
                {"schedule", {{"kind", "every"}, {"every_secs", 600}}},
                {"action", {{"kind", "system_event"}, {"text", "t"}}},
                {"delivery", {{"kind", "webhook"}, {"url", url}}}};
  };
  EXPECT_EQ(run(rt::tool_cron_create(job("http://169.254.169.254/latest"), h(), me_)).error(),
            "SSRF blocked: 169.254.169.254 is a restricted hostname");
  EXPECT_EQ(run(rt::tool_cron_create(job("http://127.0.0.1:9/hook"), h(), me_)).error(),
            "SSRF blocked: 127.0.0.1 resolves to private IP 127.0.0.1");
  auto refused = run(rt::tool_schedule_create(
      {{"description", "d"}, {"schedule", "daily"}, {"delivery", {{"kind", "webhook"}, {"url", "http://localhost/x"}}}},
      h(), me_));
  EXPECT_NE(refused.error().find("SSRF blocked"), std::string::npos) << refused.error();
  // The kernel's own rule still speaks for a URL that is not http(s).
  EXPECT_EQ(run(rt::tool_cron_create(job("ftp://example.com/x"), h(), me_)).error(),
            "Invalid input: webhook URL must start with http:// or https://");
  // The operator's allow-list admits a private host.
  EXPECT_TRUE(run(rt::tool_cron_create(job("http://10.1.2.3/hook"), h(), me_)));
  EXPECT_EQ(job_file().size(), 1u);
}

// ---- the task queue ----

TEST_F(ServiceToolsTest, ClaimOrderByTraceStrategyPriorityAndAge) {
  start();
  struct Posted {
    std::string title;
    std::int64_t priority = 0;
    bool mine = false;  // assigned to the claimer
    std::string trace;  // orchestration trace of the payload
  };
  struct Case {
    std::vector<Posted> tasks;
    json claim;
    std::string first;  // title claimed; empty: nothing
  };
  const Case cases[] = {
      {{{"older"}, {"newer"}}, json::object(), "older"},
      {{{"low", 1}, {"high", 5}}, json::object(), "high"},
      {{{"assigned", 9, true}, {"free"}}, {{"strategy", "prefer_unassigned"}}, "free"},
      {{{"assigned", 9, true}, {"free"}}, json::object(), "assigned"},
      {{{"plain", 9}, {"traced", 0, false, "t-1"}}, {{"prefer_orchestration_trace_id", "t-1"}}, "traced"},
      {{{"plain", 3}}, {{"prefer_orchestration_trace_id", "t-none"}}, "plain"},
      {{{"plain", 3}}, {{"strategy", "sticky_only"}}, ""},
      {{{"plain", 3}}, {{"strategy", "STICKY_ONLY"}}, "plain"},
      {{{"plain"}, {"traced", 0, false, "t-2"}},
       {{"strategy", "sticky_only"}, {"prefer_orchestration_trace_id", "t-2"}},
       "traced"},
  };
  for (const auto& c : cases) {
    const std::string claimer = types::AgentId::generate().to_string();
    for (const auto& t : c.tasks) {
      json in = {{"title", t.title}, {"description", "d"}, {"priority", t.priority}};
      if (t.mine) in["assigned_to"] = claimer;
      if (!t.trace.empty()) in["payload"] = {{"orchestration", {{"trace_id", t.trace}}}};
      ASSERT_TRUE(run(rt::tool_task_post(in, h(), std::nullopt, nullptr)));
    }
    auto claimed = run(rt::tool_task_claim(c.claim, h(), claimer, nullptr));
    ASSERT_TRUE(claimed) << claimed.error();
    if (c.first.empty()) {
      EXPECT_EQ(*claimed, "No tasks available.") << c.claim;
    } else {
      const json task = json::parse(*claimed);
      EXPECT_EQ(task["title"], c.first) << c.claim;
      EXPECT_EQ(task["status"], "in_progress");
      EXPECT_EQ(task["assigned_to"], claimer);
    }
    // Clear the queue for the next case.
    auto all = run(h()->task_list(std::string("pending")));
    for (const auto& t : *all) ASSERT_TRUE(run(h()->task_complete(t["id"], "cleared")));
    auto mine = run(h()->task_list(std::string("in_progress")));
    for (const auto& t : *mine) ASSERT_TRUE(run(h()->task_complete(t["id"], "cleared")));
  }
}

TEST_F(ServiceToolsTest, ConcurrentClaimersNeverShareATask) {
  start();
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(run(rt::tool_task_post({{"title", "t" + std::to_string(i)}, {"description", ""}}, h(), me_, nullptr)));
  std::mutex mu;
  std::vector<std::string> claimed;
  auto claimer = [&](std::string agent) -> asio::awaitable<void> {
    for (;;) {
      auto out = co_await rt::tool_task_claim(json::object(), h(), agent, nullptr);
      if (!out || *out == "No tasks available.") co_return;
      std::lock_guard lock(mu);
      claimed.push_back(json::parse(*out)["id"]);
    }
  };
  std::vector<std::future<void>> running;
  for (int i = 0; i < 16; ++i)
    running.push_back(kestovan::test::spawn_future(pool_, claimer(types::AgentId::generate().to_string())));
  for (auto& f : running) f.get();
  EXPECT_EQ(claimed.size(), 100u);
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), 100u);
  EXPECT_EQ(run(rt::tool_task_list({{"status", "pending"}}, h())).value(), "No tasks found.");
}

TEST_F(ServiceToolsTest, AClaimedTaskCarriesItsTraceToTheClaimer) {
  start();
  const auto orchestrator = types::AgentId::generate();
  auto root = types::OrchestrationContext::new_root(orchestrator, types::OrchestrationPattern{}, std::nullopt);
  auto live = std::make_shared<runtime::agent_loop::OrchestrationHolder>(root);
  auto posted = run(rt::tool_task_post({{"title", "summarise"},
                                        {"description", "the report"},
                                        {"payload", {{"orchestration", "replaced"}, {"file", "r.txt"}}}},
                                       h(), orchestrator.to_string(), live));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_TRUE(posted->starts_with("Task created with ID: "));

  // The claimer runs under an orchestration of its own; the task's trace replaces it.
  const auto claimer = types::AgentId::generate();
  auto own = std::make_shared<runtime::agent_loop::OrchestrationHolder>(
      types::OrchestrationContext::new_root(claimer, types::OrchestrationPattern{}, std::nullopt));
  auto claimed =
      run(rt::tool_task_claim({{"prefer_orchestration_trace_id", root.trace_id}}, h(), claimer.to_string(), own));
  ASSERT_TRUE(claimed) << claimed.error();
  const json task = json::parse(*claimed);
  EXPECT_EQ(task["payload"],
            (json{{"file", "r.txt"},
                  {"orchestration", {{"orchestrator_id", orchestrator.to_string()}, {"trace_id", root.trace_id}}}}));
  const auto rebuilt = own->snapshot();
  EXPECT_EQ(rebuilt.trace_id, root.trace_id);
  EXPECT_EQ(rebuilt.orchestrator_id, orchestrator);
  EXPECT_EQ(rebuilt.depth, 1u);
  EXPECT_EQ(rebuilt.call_chain, (std::vector<types::AgentId>{orchestrator, claimer}));
  EXPECT_EQ(rebuilt.shared_vars.at("task_queue_title"), "summarise");
  EXPECT_EQ(rebuilt.shared_vars.at("task_queue_task_id"), task["id"]);

  // The orchestrator claiming its own task gets a root context in that trace.
  ASSERT_TRUE(run(rt::tool_task_post({{"title", "again"}, {"description", ""}}, h(), orchestrator.to_string(), live)));
  auto mine = std::make_shared<runtime::agent_loop::OrchestrationHolder>(
      types::OrchestrationContext::new_root(orchestrator, types::OrchestrationPattern{}, std::nullopt));
  ASSERT_TRUE(run(
      rt::tool_task_claim({{"prefer_orchestration_trace_id", root.trace_id}}, h(), orchestrator.to_string(), mine)));
  EXPECT_EQ(mine->snapshot().depth, 0u);
  EXPECT_EQ(mine->snapshot().trace_id, root.trace_id);

  // Without a caller only unassigned tasks qualify and no context is rebuilt.
  ASSERT_TRUE(run(rt::tool_task_post({{"title", "loose"}, {"description", ""}, {"payload", "text"}, {"priority", 2.5}},
                                     h(), std::nullopt, nullptr)));
  const json loose = json::parse(run(rt::tool_task_claim(json::object(), h(), std::nullopt, nullptr)).value());
  EXPECT_EQ(loose["assigned_to"], "");
  EXPECT_EQ(loose["payload"], json::object());

  const std::string id = loose["id"];
  EXPECT_EQ(run(rt::tool_task_complete({{"task_id", id}, {"result", "done"}}, h())).value(),
            "Task " + id + " marked as completed.");
  const json listed = json::parse(run(rt::tool_task_list({{"status", "completed"}}, h())).value());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["result"], "done");
  EXPECT_FALSE(listed[0].contains("payload"));
  EXPECT_EQ(run(rt::tool_task_list({{"status", "done"}}, h())).value(), "No tasks found.");
  EXPECT_EQ(run(rt::tool_task_complete({{"result", "x"}}, h())).error(), "Missing 'task_id' parameter");
  EXPECT_EQ(run(rt::tool_task_complete({{"task_id", "nope"}, {"result", "x"}}, h())).error(),
            "Task complete failed: Internal error: Task not found: nope");
  EXPECT_EQ(run(rt::tool_task_post({}, nullptr, me_, nullptr)).error(), kNoKernel);
}

// ---- shared memory and the knowledge graph ----

TEST_F(ServiceToolsTest, SharedMemoryRoundTripsEveryJsonType) {
  start();
  EXPECT_EQ(run(rt::tool_memory_list({{"prefix", 5}}, h())).value(), "No memory keys stored yet.");
  EXPECT_EQ(run(rt::tool_memory_list({{"prefix", ""}}, h())).value(), "No memory keys found matching prefix ''.");
  const json values[] = {nullptr, true, 7, -2, 2.5, "hello", json::array({1, "x"}), {{"b", {{"c", json::array()}}}}};
  int i = 0;
  for (const auto& v : values) {
    const std::string key = "k" + std::to_string(i++);
    EXPECT_EQ(run(rt::tool_memory_store({{"key", key}, {"value", v}}, h())).value(),
              "Stored value under key '" + key + "'.");
    EXPECT_EQ(run(rt::tool_memory_recall({{"key", key}}, h())).value(), v.dump(2)) << v;
  }
  EXPECT_EQ(run(rt::tool_memory_recall({{"key", "k5"}}, h())).value(), "\"hello\"");
  EXPECT_EQ(run(rt::tool_memory_recall({{"key", "none"}}, h())).value(), "No value found for key 'none'.");
  ASSERT_TRUE(run(rt::tool_memory_store({{"key", "Zeta"}, {"value", 1}}, h())));
  ASSERT_TRUE(run(rt::tool_memory_store({{"key", "alpha"}, {"value", 1}}, h())));
  ASSERT_TRUE(run(rt::tool_memory_store({{"key", "alpha"}, {"value", 2}}, h())));
  const json all = json::parse(run(rt::tool_memory_list(json::object(), h())).value());
  EXPECT_EQ(all[0]["key"], "Zeta");
  EXPECT_EQ(all.back(), (json{{"key", "k7"}, {"value", values[7]}}));
  EXPECT_EQ(run(rt::tool_memory_list({{"prefix", "al"}}, h())).value(),
            json::array({{{"key", "alpha"}, {"value", 2}}}).dump(2));
  EXPECT_EQ(run(rt::tool_memory_list({{"prefix", "ALPHA"}}, h())).value(),
            "No memory keys found matching prefix 'ALPHA'.");
  EXPECT_EQ(run(rt::tool_memory_store({{"key", "x"}}, h())).error(), "Missing 'value' parameter");
  EXPECT_EQ(run(rt::tool_memory_recall({}, nullptr)).error(), kNoKernel);
}

TEST_F(ServiceToolsTest, KnowledgeTypeWordsAndQueryLines) {
  start();
  const auto entity = [&](const std::string& name, const std::string& type) {
    auto out = run(rt::tool_knowledge_add_entity({{"name", name}, {"entity_type", type}, {"properties", {1, 2}}}, h()));
    EXPECT_TRUE(out) << out.error();
    const std::string prefix = "Entity '" + name + "' added with ID: ";
    EXPECT_TRUE(out->starts_with(prefix)) << *out;
    return out->substr(prefix.size());
  };
  const std::pair<std::string, std::string> entity_words[] = {
      {"person", "Person"},
      {"ORG", "Organization"},
      {"Organization", "Organization"},
      {"project", "Project"},
      {"concept", "Concept"},
      {"Event", "Event"},
      {"location", "Location"},
      {"doc", "Document"},
      {"tool", "Tool"},
      {"Organisation", "Custom(\"organisation\")"},
      {"", "Custom(\"\")"},
      {"Say \"hi\"\\", "Custom(\"say \\\"hi\\\"\\\\\")"},
  };
  const std::string hub = entity("Hub", "concept");
  for (const auto& [word, shown] : entity_words) {
    const std::string name = "e-" + word;
    const std::string id = entity(name, word);
    ASSERT_TRUE(run(rt::tool_knowledge_add_relation({{"source", id}, {"relation", "uses"}, {"target", hub}}, h())));
    EXPECT_EQ(run(rt::tool_knowledge_query({{"source", name}}, h())).value(),
              "Found 1 match(es):\n\n  " + name + " (" + shown + ") --[Uses (100%)]--> Hub (Concept)");
  }

  const std::string alice = entity("Alice", "person");
  const std::string acme = entity("Acme", "Org");
  auto added = run(rt::tool_knowledge_add_relation(
      {{"source", alice}, {"relation", "Knows"}, {"target", acme}, {"confidence", 0.9}}, h()));
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(added->starts_with("Relation '" + alice + "' --[Knows]--> '" + acme + "' added with ID: ")) << *added;
  EXPECT_EQ(run(rt::tool_knowledge_query({{"source", "Alice"}, {"relation", "KNOWS_ABOUT"}}, h())).value(),
            "Found 1 match(es):\n\n  Alice (Person) --[KnowsAbout (90%)]--> Acme (Organization)");

  // Percentages are whole, an exact half going to the even neighbour.
  const std::pair<json, std::string> confidences[] = {{0.125, "12"}, {0.375, "38"}, {0.625, "62"},
                                                      {5, "500"},    {-0.5, "-50"}, {"high", "100"}};
  const std::pair<std::string, std::string> relation_words[] = {
      {"works-at", "Custom(\"works-at\")"}, {"WorksAt", "WorksAt"},  {"depends", "DependsOn"}, {"PartOf", "PartOf"},
      {"owns", "Custom(\"owns\")"},         {"related", "RelatedTo"}};
  for (std::size_t n = 0; n < std::size(confidences); ++n) {
    const std::string src = entity("src" + std::to_string(n), "tool");
    const auto& [word, shown] = relation_words[n];
    ASSERT_TRUE(run(rt::tool_knowledge_add_relation(
        {{"source", src}, {"relation", word}, {"target", acme}, {"confidence", confidences[n].first}}, h())));
    EXPECT_EQ(run(rt::tool_knowledge_query({{"source", src}, {"max_depth", 3}}, h())).value(),
              "Found 1 match(es):\n\n  src" + std::to_string(n) + " (Tool) --[" + shown + " (" + confidences[n].second +
                  "%)]--> Acme (Organization)");
  }
  EXPECT_EQ(run(rt::tool_knowledge_query({{"relation", "WORKS-AT"}}, h())).value().substr(0, 19),
            "Found 1 match(es):\n");
  EXPECT_EQ(run(rt::tool_knowledge_query({{"source", "src0"}, {"relation", "works_at"}}, h())).value(),
            "No matching knowledge graph entries found.");
  // Names in place of ids are stored but never found.
  ASSERT_TRUE(
      run(rt::tool_knowledge_add_relation({{"source", "Alice"}, {"relation", "uses"}, {"target", "Acme"}}, h())));
  EXPECT_EQ(run(rt::tool_knowledge_query({{"source", "Alice"}, {"relation", "uses"}}, h())).value(),
            "No matching knowledge graph entries found.");
  EXPECT_EQ(run(rt::tool_knowledge_add_relation({{"source", "a"}, {"target", "b"}}, h())).error(),
            "Missing 'relation' parameter");
  EXPECT_EQ(run(rt::tool_knowledge_add_entity({{"entity_type", "person"}}, h())).error(), "Missing 'name' parameter");
}

// ---- events and hands ----

TEST_F(ServiceToolsTest, PublishedEventsReachABusSubscriber) {
  start();
  auto rx = kernel_->event_bus()->subscribe_all();
  const std::pair<json, json> cases[] = {{json(), json::object()}, {json{1, 2}, json{1, 2}}, {nullptr, nullptr}};
  std::set<std::string> sources;
  for (const auto& [payload, data] : cases) {
    json in = {{"event_type", "build.done"}};
    if (!payload.is_null() || data.is_null()) in["payload"] = payload;
    EXPECT_EQ(run(rt::tool_event_publish(in, h())).value(), "Event 'build.done' published successfully.");
    for (;;) {
      auto got = run(rx.recv());
      ASSERT_TRUE(got);
      if (got->payload.kind() != types::EventPayload::Kind::Custom) continue;
      const auto& bytes = std::get<base::Bytes>(got->payload.value);
      const std::string content(bytes.begin(), bytes.end());
      EXPECT_EQ(content, R"({"data":)" + data.dump() + R"(,"type":"build.done"})");
      sources.insert(got->source.to_string());
      break;
    }
  }
  EXPECT_EQ(sources.size(), 3u);  // a fresh source for every event
  EXPECT_EQ(run(rt::tool_event_publish({{"event_type", 7}}, h())).error(), "Missing 'event_type' parameter");
}

TEST_F(ServiceToolsTest, HandToolsReportEachState) {
  start();
  // Without the hands boot registers, so the lists show only this test's own.
  kernel_->services().hands = std::make_shared<HandRegistry>();
  EXPECT_EQ(run(rt::tool_hand_list(h())).value(),
            "No Hands available. Install hands to enable curated autonomous packages.");
  ASSERT_TRUE(
      h()->hand_install("id = \"scout\"\nname = \"Scout\"\ndescription = \"Finds leads\"\ncategory = \"data\"\n"
                        "[agent]\nname = \"scout-hand\"\ndescription = \"d\"\nsystem_prompt = \"s\"\n",
                        ""));
  ASSERT_TRUE(
      h()->hand_install("id = \"clip\"\nname = \"Clip\"\ndescription = \"\"\ncategory = \"data\"\n"
                        "[agent]\nname = \"clip-hand\"\ndescription = \"d\"\nsystem_prompt = \"s\"\n",
                        ""));
  EXPECT_EQ(run(rt::tool_hand_list(h())).value(),
            "Available Hands:\n\n Clip (clip) [available]\n\n Scout (scout) [available]\n  Finds leads\n");

  auto activated = run(rt::tool_hand_activate({{"hand_id", "scout"}, {"config", "fast"}}, h()));
  ASSERT_TRUE(activated) << activated.error();
  const std::string instance = h()->hand_list().at(1)["instance_id"];
  EXPECT_EQ(*activated, "Hand 'scout' activated!\n  Instance: " + instance + "\n  Agent: scout-hand (Active)");
  EXPECT_EQ(run(rt::tool_hand_activate({{"hand_id", "scout"}}, h())).error(),
            "Internal error: Hand already active: scout");
  EXPECT_NE(
      run(rt::tool_hand_list(h())).value().find(" Scout (scout) [ACTIVE]\n  Finds leads\n  Instance: " + instance),
      std::string::npos);

  ASSERT_TRUE(kernel_->pause_hand(*base::Uuid::parse(instance)));
  EXPECT_EQ(run(rt::tool_hand_list(h())).value(),
            "Available Hands:\n\n Clip (clip) [available]\n\n Scout (scout) "
            "[PAUSED]\n  Finds leads\n  Instance: " +
                instance + "\n");
  auto status = run(rt::tool_hand_status({{"hand_id", "scout"}}, h()));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(
      status->starts_with(" Scout \u2014 Paused\n  Instance: " + instance + "\n  Agent: scout-hand\n  Activated: "))
      << *status;
  EXPECT_EQ(run(rt::tool_hand_status({{"hand_id", "clip"}}, h())).error(), "No active instance found for hand 'clip'");
  EXPECT_EQ(run(rt::tool_hand_activate({{"hand_id", "ghost"}}, h())).error(), "Agent not found: Hand not found: ghost");
  EXPECT_EQ(run(rt::tool_hand_deactivate({{"instance_id", "abc"}}, h())).error().rfind("Invalid instance ID: ", 0), 0u);
  EXPECT_EQ(run(rt::tool_hand_deactivate({{"instance_id", instance}}, h())).value(),
            "Hand instance '" + instance + "' deactivated.");
  EXPECT_EQ(run(rt::tool_hand_deactivate({{"instance_id", instance}}, h())).error(),
            "Internal error: Hand instance not found: " + instance);
  EXPECT_EQ(run(rt::tool_hand_status({}, h())).error(), "Missing 'hand_id' parameter");
  EXPECT_EQ(run(rt::tool_hand_list(nullptr)).error(), kNoKernel);
}

// ---- outbound channels ----

class RecordingAdapter : public ChannelAdapter {
 public:
  struct Sent {
    std::string recipient;
    ChannelOutbound content;
    std::optional<std::string> thread;
  };
  asio::awaitable<std::expected<void, std::string>> send(std::string recipient, ChannelOutbound content,
                                                         std::optional<std::string> thread_id) override {
    std::lock_guard lock(mu);
    if (fail) co_return std::unexpected(std::string("platform said no"));
    sent.push_back({std::move(recipient), std::move(content), std::move(thread_id)});
    co_return std::expected<void, std::string>();
  }
  Sent last() {
    std::lock_guard lock(mu);
    return sent.back();
  }
  std::mutex mu;
  std::vector<Sent> sent;
  bool fail = false;
};

class ChannelToolsTest : public ServiceToolsTest {
 protected:
  void SetUp() override {
    auto config = base_config();
    config.channels.telegram.emplace();
    config.channels.telegram->default_chat_id = "4242";
    start(config);
    for (const char* name : {"telegram", "slack", "email"}) {
      adapters[name] = std::make_shared<RecordingAdapter>();
      kernel_->services().channel_adapters->set(name, adapters[name]);
    }
    workspace = home.home() / "ws";
    fs::create_directories(workspace / "out");
    std::ofstream(workspace / "out" / "Report.XLSX") << "sheet";
    std::ofstream(home.home() / "secret.txt") << "secret";
  }
  rt::ToolOutcome send(json input, std::optional<fs::path> root = std::nullopt) {
    return run(rt::tool_channel_send(std::move(input), h(), root ? root : std::optional<fs::path>(workspace)));
  }
  std::map<std::string, std::shared_ptr<RecordingAdapter>> adapters;
  fs::path workspace;
};

TEST_F(ChannelToolsTest, RecipientsDefaultsAndTheEmailSubject) {
  EXPECT_EQ(send({{"channel", " Telegram "}, {"message", "hi"}, {"recipient", "  "}, {"thread_id", ""}}).value(),
            "Message sent to 4242 via telegram");
  EXPECT_EQ(adapters["telegram"]->last().content.text, "hi");
  EXPECT_EQ(adapters["telegram"]->last().thread, std::nullopt);
  EXPECT_EQ(
      send({{"channel", "slack"}, {"message", "hi"}}).error(),
      "Missing 'recipient' parameter. Set default_chat_id in [channels.slack] config or pass recipient explicitly.");
  EXPECT_EQ(send({{"channel", 5}, {"message", "hi"}}).error(), "Missing 'channel' parameter");
  EXPECT_EQ(send({{"channel", "slack"}, {"recipient", "C1"}}).error(),
            "Missing 'message' parameter (required for text messages)");
  EXPECT_EQ(send({{"channel", "slack"}, {"recipient", "C1"}, {"message", ""}}).error(), "Message cannot be empty");
  ASSERT_TRUE(send(
      {{"channel", "slack"}, {"recipient", " C1 "}, {"message", "  "}, {"thread_id", "t1"}, {"subject", "ignored"}}));
  EXPECT_EQ(adapters["slack"]->last().recipient, "C1");
  EXPECT_EQ(adapters["slack"]->last().content.text, "  ");
  EXPECT_EQ(adapters["slack"]->last().thread, "t1");

  EXPECT_EQ(
      send({{"channel", "email"}, {"message", "m"}, {"subject", "s"}}).error(),
      "Missing 'recipient' parameter. Set default_chat_id in [channels.email] config or pass recipient explicitly.");
  EXPECT_EQ(send({{"channel", "email"}, {"recipient", "a@b"}, {"message", "m"}}).error(),
            "Invalid email address: 'a@b'");
  ASSERT_TRUE(send({{"channel", "email"}, {"recipient", "x.y@z"}, {"message", "body"}, {"subject", "Hello"}}));
  EXPECT_EQ(adapters["email"]->last().content.text, "Subject: Hello\n\nbody");
  ASSERT_TRUE(send({{"channel", "email"}, {"recipient", "x.y@z"}, {"message", "body"}, {"subject", ""}}));
  EXPECT_EQ(adapters["email"]->last().content.text, "body");

  EXPECT_EQ(send({{"channel", "matrix"}, {"recipient", "r"}, {"message", "m"}}).error(),
            "Channel 'matrix' not found. Available channels: [\"email\", \"slack\", \"telegram\"]");
  adapters["slack"]->fail = true;
  EXPECT_EQ(send({{"channel", "slack"}, {"recipient", "r"}, {"message", "m"}}).error(),
            "Channel send failed: platform said no");
  EXPECT_EQ(run(rt::tool_channel_send({}, nullptr, std::nullopt)).error(), kNoKernel);
}

TEST_F(ChannelToolsTest, MediaByUrlAndFilesFromTheWorkspaceOnly) {
  EXPECT_EQ(send({{"channel", "telegram"},
                  {"image_url", "https://x/p.png"},
                  {"message", "look"},
                  {"file_path", "../../etc/passwd"}})
                .value(),
            "image sent to 4242 via telegram");
  EXPECT_EQ(adapters["telegram"]->last().content.kind, ChannelOutbound::Kind::Image);
  EXPECT_EQ(adapters["telegram"]->last().content.caption, "look");
  EXPECT_EQ(send({{"channel", "telegram"}, {"image_url", ""}, {"file_url", "https://x/f"}, {"filename", ""}}).value(),
            "file sent to 4242 via telegram");
  EXPECT_EQ(adapters["telegram"]->last().content.kind, ChannelOutbound::Kind::File);
  EXPECT_EQ(adapters["telegram"]->last().content.file_name, "");

  EXPECT_EQ(send({{"channel", "telegram"}, {"file_path", "out/Report.XLSX"}}).value(),
            "File 'Report.XLSX' sent to 4242 via telegram");
  const auto file = adapters["telegram"]->last().content;
  EXPECT_EQ(file.kind, ChannelOutbound::Kind::FileData);
  EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "sheet");
  EXPECT_EQ(file.mime_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  ASSERT_TRUE(send(
      {{"channel", "telegram"}, {"file_path", (workspace / "out/Report.XLSX").string()}, {"filename", "sheet.pdf"}}));
  EXPECT_EQ(adapters["telegram"]->last().content.file_name, "sheet.pdf");
  EXPECT_EQ(adapters["telegram"]->last().content.mime_type,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");  // the path decides

  const std::size_t before = adapters["telegram"]->sent.size();
  EXPECT_EQ(send({{"channel", "telegram"}, {"file_path", "../secret.txt"}}).error(),
            "Path traversal denied: '..' components are forbidden");
  EXPECT_FALSE(send({{"channel", "telegram"}, {"file_path", (home.home() / "secret.txt").string()}}));
  fs::create_symlink(home.home() / "secret.txt", workspace / "link.txt");
  EXPECT_FALSE(send({{"channel", "telegram"}, {"file_path", "link.txt"}}));
  const auto missing = send({{"channel", "telegram"}, {"file_path", "out/none.txt"}});
  EXPECT_TRUE(missing.error().starts_with("Failed to read file '")) << missing.error();
  EXPECT_EQ(run(rt::tool_channel_send({{"channel", "telegram"}, {"file_path", "out/Report.XLSX"}}, h(), std::nullopt))
                .error(),
            "file_path needs the agent's workspace, and this agent has none");
  // A sparse file over the limit is refused from its size alone.
  { std::ofstream(workspace / "big.bin"); }
  fs::resize_file(workspace / "big.bin", rt::kChannelFileLimitBytes + 1);
  EXPECT_NE(send({{"channel", "telegram"}, {"file_path", "big.bin"}}).error().find("too large"), std::string::npos);
  EXPECT_EQ(adapters["telegram"]->sent.size(), before);
}

TEST_F(ChannelToolsTest, StreamAndList) {
  EXPECT_EQ(run(rt::tool_channel_stream({{"channel", " TELEGRAM"}, {"message", ""}}, h())).value(),
            R"({"channel":"telegram","recipient":"4242","sent":true})");
  EXPECT_EQ(adapters["telegram"]->last().content.text, "");
  EXPECT_EQ(run(rt::tool_channel_stream({{"channel", "slack"}}, h())).error(), "Missing 'message' parameter");
  EXPECT_EQ(run(rt::tool_channel_stream({{"channel", "slack"}, {"message", "m"}, {"recipient", " "}}, h())).error(),
            "Missing 'recipient' and no default_chat_id configured for channel 'slack'.");
  ASSERT_TRUE(run(rt::tool_channel_stream({{"channel", "email"}, {"message", "plain"}, {"recipient", "nobody"}}, h())));
  EXPECT_EQ(adapters["email"]->last().content.text, "plain");

  EXPECT_EQ(rt::tool_channels_list(nullptr), kNoKernel);
  EXPECT_EQ(rt::tool_channels_list(h()),
            "Registered outbound channel adapters (use the `channel` string with channel_send, channel_stream, or cron "
            "job `delivery`):\n"
            "  \u2022 email \u2014 pass `recipient` unless your integration defines a default\n"
            "  \u2022 slack \u2014 pass `recipient` unless your integration defines a default\n"
            "  \u2022 telegram \u2014 default_chat_id is set \u2014 recipient may be omitted in channel_send\n"
            "\nCron `delivery` examples: {\"kind\":\"none\"}, {\"kind\":\"last_channel\"}, "
            "{\"kind\":\"channel\",\"channel\":\"telegram\",\"to\":\"<id>\"}.");
}

}  // namespace
}  // namespace kestovan::kernel
