// The native planner path: whole turns on a real session file against a loopback inference
// server, with a scripted snapshot store and plan executor; and the inference-session protocol
// over real HTTP.

#include "kestovan/runtime/agent_loop/planner_path.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "agent_loop/fakes.hpp"
#include "drivers/native_infer.hpp"
#include "infer/infer_session_delta.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/agent_loop/planner_infer_session.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using nlohmann::json;
namespace tpa = tessik::provider_api;
using test::EnvGuard;
using test::ScriptedResponse;
using types::Message;
using CB = types::ContentBlockAlternatives;

constexpr const char* kSessionPath = "/tessik/v1/infer/session";

// Every later request of (method, path) gets this answer.
void serve(test::HttpTestServer& server, std::string method, std::string path, ScriptedResponse response) {
  server.handle(std::move(method), std::move(path), [response](const test::RecordedRequest&) { return response; });
}

boost::asio::awaitable<void> wait_until_cancelled() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

std::string infer_answer(std::optional<json> structured, bool ok = true, std::vector<std::string> codes = {}) {
  json details = json::array();
  for (const auto& c : codes) details.push_back({{"code", c}, {"message", "bad " + c}});
  json output = json::object();
  if (structured) output["structured"] = *structured;
  return json{{"request_id", base::Uuid::v4().to_string()},
              {"provider_trace_id", base::Uuid::v4().to_string()},
              {"backend", {{"kind", "llama_cpp"}, {"model", "plixlang/small"}, {"latency_ms", 3}}},
              {"output", output},
              {"validation",
               {{"schema_ok", true}, {"tool_calls_ok", ok}, {"repair_attempts", 0}, {"violation_details", details}}},
              {"usage", {{"input_tokens", 100}, {"output_tokens", 40}}}}
      .dump();
}

json plan_output(json steps, json graph_writes = json::array()) {
  return {{"kind", "deterministic_plan"},
          {"plan", {{"steps", std::move(steps)}, {"graph_writes", std::move(graph_writes)}}},
          {"follow_ups", json::array({"check the logs", 3, "rerun"})}};
}

std::string session_created(const base::Uuid& id, std::uint64_t version) {
  return json{{"session_id", id.to_string()},
              {"bundle_version", version},
              {"expires_at", "2099-01-01T00:00:00Z"},
              {"bundle_content_hash", "bundle-" + std::to_string(version)},
              {"snapshot_content_hash", "snap"}}
      .dump();
}

// The agent's graph store: snapshots from a script, nodes kept in memory, and a lock that can
// be held from the n-th use on.
class ScriptedGraph : public PlannerGraphStore {
 public:
  json persona = json::array();
  std::optional<std::string> snapshot_error;
  int busy_from_build = 0;  // 0: never busy
  std::vector<std::vector<std::string>> allowlists;
  std::vector<json> persisted;

  boost::asio::awaitable<std::expected<AgentSnapshot, std::string>> build_snapshot(std::string agent_id, SnapshotLimits,
                                                                                   std::vector<std::string> allowlist,
                                                                                   PolicyCaps caps) override {
    allowlists.push_back(allowlist);
    if (busy_from_build != 0 && static_cast<int>(allowlists.size()) >= busy_from_build) co_await wait_until_cancelled();
    if (snapshot_error) co_return std::unexpected(*snapshot_error);
    AgentSnapshot s;
    s.agent_id = std::move(agent_id);
    s.persona = persona;
    s.policy_caps = caps;
    co_return s;
  }
  std::expected<std::vector<json>, std::string> apply_graph_writes(const json& writes, std::string_view,
                                                                   std::int64_t) const override {
    std::vector<json> nodes;
    for (const auto& w : writes) {
      if (w.value("node_type", "") == "episodic")
        return std::unexpected(std::string("episodic and patch writes are not allowed via apply_graph_writes"));
      nodes.push_back(w);
    }
    return nodes;
  }
  boost::asio::awaitable<std::shared_ptr<void>> lock() override { co_return std::make_shared<int>(0); }
  std::expected<void, std::string> persist_node(const json& node) override {
    if (node.value("label", "") == "bad") return std::unexpected(std::string("constraint failed"));
    persisted.push_back(node);
    return {};
  }
};

// Runs every step through the dispatch it is given, then answers as scripted.
class ScriptedExecutor : public PlanExecutor {
 public:
  std::optional<std::string> error;
  bool fall_back = false;
  std::vector<std::string> user_messages;
  ChatPairs chat;

  DeterministicPlan patch_infer_plan_empty_mcp_code(DeterministicPlan plan, std::string_view user) const override {
    const_cast<ScriptedExecutor*>(this)->user_messages.emplace_back(user);
    return plan;
  }
  boost::asio::awaitable<std::expected<PlanExecutionResult, std::string>> execute(PlanExecutionInputs in) override {
    chat = in.infer_chat;
    PlanExecutionResult r;
    for (const auto& step : in.plan->steps) {
      auto out = co_await in.dispatch->dispatch(step.id, step.tool, step.args);
      if (!out) co_return std::unexpected("step " + step.id + ": " + out.error().to_string());
      auto recorded = co_await in.recorder->record_step_completed(step.id, step.tool, step.args, *out);
      (void)recorded;
      r.completed_steps.push_back(step.id);
      r.outputs[step.id] = *out;
    }
    if (error) co_return std::unexpected(*error);
    r.fell_back_to_legacy = fall_back;
    co_return r;
  }
};

class EchoTools : public ToolExecutor {
 public:
  std::vector<std::string> calls;
  std::chrono::milliseconds tool_execution_timeout(std::string_view) const override {
    return std::chrono::milliseconds(60000);
  }
  boost::asio::awaitable<types::ToolResult> execute(const types::ToolCall& call, const ToolCallContext&) override {
    calls.push_back(call.name);
    co_return types::ToolResult{call.id, "output of " + call.name, false};
  }
};

llm::CompletionResponse planner_text_reply(std::string text) {
  llm::CompletionResponse r;
  r.content.emplace_back(CB::Text{std::move(text), std::nullopt});
  r.usage.input_tokens = 10;
  r.usage.output_tokens = 5;
  return r;
}

class PlannerTurnTest : public ::testing::Test {
 public:  // the case tables arrange the fixture
  void SetUp() override {
    auto m = memory::MemorySubstrate::open(home.data_home() / "planner.db", types::MemoryConfig{}, 0.1f);
    ASSERT_TRUE(m) << m.error();
    memory = *m;
    auto s = memory->sessions().create_session(types::AgentId::generate());
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
    manifest.name = "planner-agent";
    manifest.model.provider = "plixlang";
    manifest.model.model = "plixlang/small";
    manifest.model.system_prompt = "You plan.";
    manifest.metadata["kernel_expanded_system_prompt_v1"] = true;
    tool_defs = {{"file_read", "read", json{{"type", "object"}}}, {"web_search", "search", json::object()}};
    opener.writer = writer;
    driver->script = {planner_text_reply("classic answer")};
  }

  AgentLoopInputs inputs() {
    AgentLoopInputs in;
    in.manifest = &manifest;
    in.user_message = "find the release notes";
    in.session = &session;
    in.memory = memory.get();
    in.driver = driver;
    in.available_tools = tool_defs;
    in.kernel = kernel;
    in.tools = &tools;
    in.runtime_limits = limits;
    in.model_tier = types::ModelTier::Local;
    in.graph_memory = &opener;
    in.planner.graph = &graph;
    in.planner.executor = &executor;
    return in;
  }

  AgentLoopReturn run() { return test::run(run_agent_loop(inputs())); }

  std::vector<Message> reloaded() {
    auto loaded = memory->sessions().get_session(session.id);
    EXPECT_TRUE(loaded && *loaded);
    return (loaded && *loaded) ? (*loaded)->messages : std::vector<Message>{};
  }

  test::HttpTestServer server;
  test::TempHome home;
  EnvGuard url{"TESSIK_NATIVE_INFER_URL", server.base_url() + "/"};
  EnvGuard key{"TESSIK_NATIVE_INFER_API_KEY", "sk-planner-secret"};
  EnvGuard mode{"TESSIK_PLANNER_MODE", std::nullopt};
  EnvGuard stateless{"TESSIK_INFER_SESSION_MODE", "off"};
  std::shared_ptr<memory::MemorySubstrate> memory;
  memory::Session session;
  types::AgentManifest manifest;
  std::vector<types::ToolDefinition> tool_defs;
  types::EffectiveRuntimeLimits limits;
  std::shared_ptr<fakes::TurnScriptDriver> driver = std::make_shared<fakes::TurnScriptDriver>();
  std::shared_ptr<fakes::FakeKernel> kernel = std::make_shared<fakes::FakeKernel>();
  std::shared_ptr<fakes::FakeGraphWriter> writer = std::make_shared<fakes::FakeGraphWriter>();
  fakes::FakeGraphOpener opener;
  ScriptedGraph graph;
  ScriptedExecutor executor;
  EchoTools tools;
};

TEST_F(PlannerTurnTest, CompletedPlanAnswersWithItsSummaryAndWritesItsNodes) {
  const json writes = json::array({{{"node_type", "semantic"}, {"label", "a"}},
                                   {{"node_type", "semantic"}, {"label", "bad"}},
                                   {{"node_type", "persona"}, {"label", "c"}}});
  serve(server, "POST", "/tessik/v1/infer",
        ScriptedResponse::json(
            200, infer_answer(plan_output(json::array({{{"id", "s1"}, {"tool", "file_read"}}}), writes))));
  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->outcome, AgentLoopOutcome::PlannerCompleted);
  EXPECT_EQ(r->iterations, 1u);
  EXPECT_EQ(r->total_usage.input_tokens, 100u);
  EXPECT_EQ(r->total_usage.output_tokens, 40u);
  EXPECT_TRUE(r->latency_ms.has_value());
  EXPECT_TRUE(driver->requests.empty());
  EXPECT_EQ(r->response,
            "Plan completed (1 steps).\n{\n  \"output\": \"output of file_read\"\n}\n\nHost follow-ups (from inference "
            "`structured.follow_ups`):\n- check the logs\n- rerun\n");

  const auto saved = reloaded();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].content.text_content(), r->response);
  EXPECT_EQ(tools.calls, std::vector<std::string>{"file_read"});
  ASSERT_EQ(writer->episodes().size(), 1u);
  EXPECT_EQ(writer->episodes()[0].trace["step_id"], "s1");
  ASSERT_EQ(graph.persisted.size(), 2u);  // the failing node is skipped, the others written
  EXPECT_EQ(graph.persisted[1]["label"], "c");
  EXPECT_EQ(executor.user_messages, std::vector<std::string>{"find the release notes"});

  const auto sent = server.requests_to("/tessik/v1/infer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-planner-secret");
  EXPECT_EQ(sent[0].header("User-Agent"), "duskwell/0.3.48");
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["model"]["hint"], "small");
  EXPECT_EQ(body["policy"]["max_repair_attempts"], 1);
  EXPECT_EQ(body["policy"]["allow_tools"], json::array({"file_read", "web_search"}));
  EXPECT_EQ(body["agent_snapshot"]["tool_allowlist"], body["policy"]["allow_tools"]);
  EXPECT_EQ(body["constraints"]["tool_contracts"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"].back(), json({{"role", "user"}, {"content", "find the release notes"}}));
  EXPECT_EQ(body["session"]["agent_id"], session.agent_id.to_string());
  // The preflight and the planner build each took one snapshot.
  EXPECT_EQ(graph.allowlists.size(), 2u);
}

TEST_F(PlannerTurnTest, WebPlansAreAnsweredByOneSynthesisCallOrTheSummary) {
  const json steps = json::array({{{"id", "s1"}, {"tool", "web_search"}, {"args", {{"q", "notes"}}}}});
  struct Case {
    const char* name;
    llm::LlmResult answer;
    bool synthesized;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"prose", planner_text_reply("  The notes say 4.2.  "), true, nullptr},
      {"blank", planner_text_reply(" \n "), false,
       "LLM driver error: planner synthesis completion returned empty text"},
      {"failed", std::unexpected(llm::LlmError::http("connection reset")), false,
       "planner synthesis completion failed: HTTP error: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver->requests.clear();
    driver->script = {c.answer};
    serve(server, "POST", "/tessik/v1/infer", ScriptedResponse::json(200, infer_answer(plan_output(steps))));
    test::LogCapture logs("runtime");
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->outcome, AgentLoopOutcome::PlannerCompleted);
    ASSERT_EQ(driver->requests.size(), 1u);
    const auto& req = driver->requests[0];
    EXPECT_TRUE(req.tools.empty());
    EXPECT_TRUE(req.system->ends_with(kPlannerSynthesisSuffix));
    ASSERT_GE(req.messages.size(), 2u);
    EXPECT_EQ(req.messages.back().role, types::Role::User);
    if (c.synthesized) {
      EXPECT_EQ(r->response, "The notes say 4.2.");
      EXPECT_EQ(r->total_usage.input_tokens, 110u);
    } else {
      EXPECT_TRUE(r->response.starts_with("Plan completed (1 steps)."));
      EXPECT_EQ(r->total_usage.input_tokens, 100u);
      EXPECT_NE(logs.text().find("planner LLM synthesis failed"), std::string::npos);
      EXPECT_NE(logs.text().find(c.warning), std::string::npos) << logs.text();
    }
  }
}

TEST_F(PlannerTurnTest, EveryFailureFallsBackWithinIterationZero) {
  using Counter = std::atomic<std::uint64_t> PlannerMetrics::*;
  struct Case {
    const char* name;
    std::function<void(PlannerTurnTest&)> arrange;
    Counter counter;  // incremented once; nullptr: none of the outcome counters
    const char* log;  // nullptr: no warning expected
    std::optional<std::string> trace_reason;
  };
  auto answer = [](ScriptedResponse response) {
    return [response](PlannerTurnTest& t) { serve(t.server, "POST", "/tessik/v1/infer", response); };
  };
  auto structured = [&](json value) { return answer(ScriptedResponse::json(200, infer_answer(value))); };
  const json file_step = json::array({{{"id", "s1"}, {"tool", "file_read"}}});
  const json two_writes =
      json::array({{{"node_type", "semantic"}, {"label", "a"}}, {{"node_type", "x"}, {"label", "b"}}});
  const std::vector<Case> cases = {
      {"http error", answer(ScriptedResponse::json(500, R"({"error":"down"})")),
       &PlannerMetrics::native_infer_http_errors, nullptr, std::nullopt},
      {"validation failed", answer(ScriptedResponse::json(200, infer_answer(std::nullopt, false, {"A", "B"}))),
       &PlannerMetrics::plan_invalid_or_empty_structured, "Infer server validation failed (tool_calls_ok=false)",
       "server_validation_failed: A,B"},
      {"no structured output", structured(json()), &PlannerMetrics::plan_invalid_or_empty_structured, nullptr,
       std::nullopt},
      {"kind in other case", structured(json{{"kind", "Deterministic_Plan"}, {"plan", {{"steps", file_step}}}}),
       &PlannerMetrics::plan_invalid_or_empty_structured, nullptr, std::nullopt},
      {"reported invalid", structured(json{{"kind", "planner_invalid_plan"}, {"reason", 7}}),
       &PlannerMetrics::plan_invalid_or_empty_structured, "Infer server returned planner_invalid_plan",
       "infer_planner_invalid_plan"},
      {"no plan", structured(json{{"kind", "deterministic_plan"}}), &PlannerMetrics::plan_deserialize_failed, nullptr,
       std::nullopt},
      {"executor error",
       [&](PlannerTurnTest& t) {
         t.executor.error = "wall clock exceeded";
         structured(plan_output(file_step, two_writes))(t);
       },
       &PlannerMetrics::plan_exec_error,
       "PlanExecutor error \u2014 plan.graph_writes were NOT applied (atomic-only policy) agent=planner-agent "
       "skipped_graph_writes=2 error=wall clock exceeded",
       std::nullopt},
      {"executor fell back",
       [&](PlannerTurnTest& t) {
         t.executor.fall_back = true;
         structured(plan_output(file_step))(t);
       },
       &PlannerMetrics::plan_exec_legacy_fallback,
       "Plan executor requested legacy fallback agent=planner-agent completed_steps=1 skipped_steps=0", std::nullopt},
      {"snapshot error", [](PlannerTurnTest& t) { t.graph.snapshot_error = "store closed"; }, nullptr, nullptr,
       std::nullopt},
      {"snapshot lock busy",
       [](PlannerTurnTest& t) {
         t.graph.busy_from_build = 2;  // the preflight gets it, the planner build waits
         t.limits.planner_max_wall_ms = 50;
       },
       nullptr, "snapshot build lock timed out (50ms) \u2014 skipping planner this turn", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    graph = ScriptedGraph{};
    executor = ScriptedExecutor{};
    limits = {};
    kernel->traces.clear();
    c.arrange(*this);
    auto& metrics = planner_metrics();
    const std::uint64_t before = c.counter ? (metrics.*c.counter).load() : 0;
    const std::uint64_t attempts = metrics.native_infer_attempts.load();
    const std::size_t session_messages = session.messages.size();
    test::LogCapture logs("runtime");
    auto r = run();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->outcome, AgentLoopOutcome::Completed);
    EXPECT_EQ(r->response, "classic answer");
    EXPECT_EQ(r->iterations, 1u);
    // The inference call's tokens do not count in the classic turn.
    EXPECT_EQ(r->total_usage.input_tokens, 10u);
    if (c.counter) {
      EXPECT_EQ((metrics.*c.counter).load(), before + 1);
    }
    EXPECT_EQ(metrics.native_infer_attempts.load(), attempts + (c.counter ? 1 : 0));
    if (c.log) {
      EXPECT_NE(logs.text().find(c.log), std::string::npos) << logs.text();
    }
    ASSERT_EQ(kernel->traces.size(), c.trace_reason ? 1u : 0u);
    if (c.trace_reason) {
      const auto* fb =
          std::get_if<types::TraceEventTypeAlternatives::PlanFallback>(&kernel->traces[0].event_type.value);
      ASSERT_NE(fb, nullptr);
      EXPECT_EQ(fb->reason, *c.trace_reason);
    }
    // Nothing of the attempt reaches the conversation: the user's message and the answer.
    const auto saved = reloaded();
    ASSERT_EQ(saved.size(), session_messages + 2);
    EXPECT_EQ(saved.back().content.text_content(), "classic answer");
    EXPECT_TRUE(graph.persisted.empty());
  }
}

TEST_F(PlannerTurnTest, FailedSaveAfterThePlannerReplyIsTheTurnsError) {
  serve(server, "POST", "/tessik/v1/infer",
        ScriptedResponse::json(200, infer_answer(plan_output(json::array({{{"id", "s1"}, {"tool", "file_read"}}})))));
  auto conn = memory->pool()->acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec(
      "CREATE TRIGGER no_insert BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
      "CREATE TRIGGER no_update BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), types::DuskwellError::Kind::Memory);
  EXPECT_NE(r.error().to_string().find("disk says no"), std::string::npos);
  EXPECT_EQ(r.error().to_string().find("Memory error: Memory error"), std::string::npos);
}

TEST_F(PlannerTurnTest, InferenceSessionIsSavedWithTheTurnAndReusedByTheNext) {
  EnvGuard protocol{"TESSIK_INFER_SESSION_MODE", std::nullopt};
  // The turn counts as deterministic work, so the service is asked for the deterministic mode,
  // and the sticky workflow keeps the pool to its one tool.
  EnvGuard gate{"TESSIK_INFER_D_GATE_PATTERNS", "release notes"};
  const auto id = base::Uuid::v4();
  const std::string turn_path = std::string(kSessionPath) + "/" + id.to_string() + "/turn";
  serve(server, "POST", kSessionPath, ScriptedResponse::json(200, session_created(id, 1)));
  serve(server, "POST", turn_path,
        ScriptedResponse::json(200, infer_answer(plan_output(json::array({{{"id", "s1"}, {"tool", "file_read"}}})))));
  session.sticky_workflow = json{{"enabled", true}, {"tool_names", {"file_read"}}, {"clear_on_plain_chat", false}};

  auto r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->outcome, AgentLoopOutcome::PlannerCompleted);
  EXPECT_FALSE(session.infer_allowed_tools);  // a new session's first turn narrows nothing
  auto loaded = memory->sessions().get_session(session.id);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE((*loaded)->infer_control_plane);
  EXPECT_EQ((*loaded)->infer_control_plane->infer_session_id, id);
  EXPECT_EQ((*loaded)->infer_control_plane->infer_base_url, server.base_url());

  server.clear_requests();
  r = run();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, turn_path);
  EXPECT_EQ(json::parse(server.requests()[0].body)["tool_patch"], json({{"mode", "deterministic"}}));
  EXPECT_EQ(session.infer_allowed_tools, std::vector<std::string>{"file_read"});
}

// ---------------------------------------------------------------- session protocol

class InferSessionProtocolTest : public ::testing::Test {
 public:  // the case tables arrange the fixture
  InferSessionProtocolTest() {
    request.model.hint = "small";
    request.messages = {{"user", "hi"}};
    request.constraints.tool_contracts = {{"file_read", std::nullopt}};
    request.policy.allow_tools = {"file_read"};
  }

  InferCallOutcome call(std::optional<tpa::ToolPatch> patch = std::nullopt) {
    InferSessionCall c;
    c.driver = &driver;
    c.request = request;
    c.static_fingerprint = tpa::infer_request_static_fingerprint(request);
    c.tool_patch = std::move(patch);
    c.session = &session;
    c.agent_name = "helper";
    return test::run(infer_with_session_protocol(std::move(c)));
  }

  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  test::HttpTestServer server;
  drivers::NativeInferDriver driver{server.base_url() + "/", std::string("sk-session"), base::HttpClient()};
  tpa::InferRequest request;
  memory::Session session = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  base::Uuid first = base::Uuid::v4();
  base::Uuid second = base::Uuid::v4();
};

TEST_F(InferSessionProtocolTest, CreateReusePatchAndFailedTurnTransitions) {
  const std::string turn_path = std::string(kSessionPath) + "/" + first.to_string() + "/turn";
  serve(server, "POST", kSessionPath, ScriptedResponse::json(200, session_created(first, 1)));
  serve(server, "POST", turn_path, ScriptedResponse::json(200, infer_answer(json{{"kind", "x"}})));

  // No control plane: create, then the first turn (carrying no messages), remembered.
  auto out = call();
  ASSERT_TRUE(out.response);
  EXPECT_FALSE(out.session_turn_used);
  ASSERT_TRUE(session.infer_control_plane);
  EXPECT_EQ(session.infer_control_plane->infer_session_id, first);
  EXPECT_EQ(session.infer_control_plane->infer_base_url, server.base_url());
  EXPECT_EQ(trail(), (std::vector<std::string>{"POST /tessik/v1/infer/session", "POST " + turn_path}));
  const json first_turn = json::parse(server.requests()[1].body);
  EXPECT_EQ(first_turn["messages"], json::array());
  EXPECT_EQ(first_turn["expected_bundle_version"], 1);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-session");

  // Same base and fingerprint: exactly one request, the turn, with the tool patch.
  server.clear_requests();
  request.messages.push_back({"assistant", "hello"});
  tpa::ToolPatch narrowed;
  narrowed.allowed_tools = std::vector<std::string>{"file_read"};
  out = call(narrowed);
  ASSERT_TRUE(out.response);
  EXPECT_TRUE(out.session_turn_used);
  EXPECT_EQ(trail(), std::vector<std::string>{"POST " + turn_path});
  const json reuse_turn = json::parse(server.requests()[0].body);
  EXPECT_EQ(reuse_turn["messages"].size(), 2u);
  EXPECT_EQ(reuse_turn["tool_patch"]["allowed_tools"], json::array({"file_read"}));

  // A static change: PATCH, then the turn on the patched bundle; the session id stays.
  server.clear_requests();
  serve(server, "PATCH", std::string(kSessionPath) + "/" + first.to_string(),
        ScriptedResponse::json(200, session_created(first, 2)));
  request.policy.allow_tools.push_back("web_search");
  out = call();
  ASSERT_TRUE(out.response);
  EXPECT_TRUE(out.session_turn_used);
  EXPECT_EQ(trail(),
            (std::vector<std::string>{"PATCH /tessik/v1/infer/session/" + first.to_string(), "POST " + turn_path}));
  const json patch = json::parse(server.requests()[0].body);
  EXPECT_EQ(patch["previous_bundle_version"], 1);
  EXPECT_EQ(patch["policy"]["allow_tools"], json::array({"file_read", "web_search"}));
  EXPECT_TRUE(patch["constraints"].is_null()) << "unchanged parts are written as null";
  EXPECT_EQ(json::parse(server.requests()[1].body)["expected_bundle_version"], 2);
  EXPECT_EQ(session.infer_control_plane->bundle_version, 2u);
  EXPECT_EQ(session.infer_control_plane->infer_session_id, first);
  EXPECT_EQ(session.infer_control_plane->static_fingerprint, tpa::infer_request_static_fingerprint(request));

  // The reused session's turn fails: forgotten without a delete, then one stateless call.
  server.clear_requests();
  serve(server, "POST", turn_path, ScriptedResponse::json(410, "expired"));
  serve(server, "POST", "/tessik/v1/infer", ScriptedResponse::json(200, infer_answer(json::object())));
  test::LogCapture logs("runtime");
  out = call();
  ASSERT_TRUE(out.response);
  EXPECT_FALSE(out.session_turn_used);
  EXPECT_FALSE(session.infer_control_plane);
  EXPECT_EQ(trail(), (std::vector<std::string>{"POST " + turn_path, "POST /tessik/v1/infer"}));
  EXPECT_NE(logs.text().find("infer session turn failed \u2014 clearing persisted control-plane session and falling "
                             "back to stateless infer agent=helper error=API error (410): expired"),
            std::string::npos)
      << logs.text();
}

TEST_F(InferSessionProtocolTest, FailuresOfTheSessionCallsEndInOneStatelessCall) {
  struct Case {
    const char* name;
    std::function<void(InferSessionProtocolTest&)> arrange;
    std::vector<std::string> trail;
    const char* warning;
  };
  const std::string first_path = std::string(kSessionPath) + "/" + first.to_string();
  const std::string second_path = std::string(kSessionPath) + "/" + second.to_string();
  auto remember = [](InferSessionProtocolTest& t, std::string base, bool baseline) {
    memory::PersistedInferControlPlane p;
    p.infer_session_id = t.first;
    p.bundle_version = 4;
    p.bundle_content_hash = "old";
    p.static_fingerprint = "0000000000000000";
    p.infer_base_url = std::move(base);
    tpa::InferRequest old = t.request;
    old.policy.allow_tools.clear();
    if (baseline) p.baseline_infer_request_json = infer_session_delta::persist_baseline_json(old);
    t.session.infer_control_plane = p;
  };
  const std::vector<Case> cases = {
      {"create refused",
       [](InferSessionProtocolTest& t) { serve(t.server, "POST", kSessionPath, ScriptedResponse::json(503, "busy")); },
       {"POST /tessik/v1/infer/session", "POST /tessik/v1/infer"},
       "infer session create failed \u2014 falling back to stateless infer agent=helper error=API error (503): busy"},
      {"first turn fails: the new session is deleted",
       [](InferSessionProtocolTest& t) {
         const std::string path = std::string(kSessionPath) + "/" + t.second.to_string();
         serve(t.server, "POST", kSessionPath, ScriptedResponse::json(200, session_created(t.second, 1)));
         serve(t.server, "POST", path + "/turn", ScriptedResponse::json(200, "{not json"));
         serve(t.server, "DELETE", path, ScriptedResponse::json(204, ""));
       },
       {"POST /tessik/v1/infer/session", "POST " + second_path + "/turn", "DELETE " + second_path,
        "POST /tessik/v1/infer"},
       "infer session first turn failed \u2014 falling back to stateless infer agent=helper error=Parse error"},
      {"PATCH refused: old session deleted, new one created",
       [&](InferSessionProtocolTest& t) {
         remember(t, t.server.base_url(), true);
         serve(t.server, "PATCH", first_path, ScriptedResponse::json(409, "stale"));
         serve(t.server, "DELETE", first_path, ScriptedResponse::json(204, ""));
         serve(t.server, "POST", kSessionPath, ScriptedResponse::json(503, "busy"));
       },
       {"PATCH " + first_path, "DELETE " + first_path, "POST /tessik/v1/infer/session", "POST /tessik/v1/infer"},
       "infer session PATCH failed \u2014 recreating session agent=helper error=API error (409): stale"},
      {"no baseline: no PATCH",
       [&](InferSessionProtocolTest& t) {
         remember(t, t.server.base_url(), false);
         serve(t.server, "DELETE", first_path, ScriptedResponse::json(204, ""));
         serve(t.server, "POST", kSessionPath, ScriptedResponse::json(503, "busy"));
       },
       {"DELETE " + first_path, "POST /tessik/v1/infer/session", "POST /tessik/v1/infer"},
       nullptr},
      {"remembered on another service: dropped without a DELETE",
       [&](InferSessionProtocolTest& t) {
         remember(t, "http://127.0.0.1:1", true);
         serve(t.server, "POST", kSessionPath, ScriptedResponse::json(503, "busy"));
       },
       {"POST /tessik/v1/infer/session", "POST /tessik/v1/infer"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    session.infer_control_plane.reset();
    c.arrange(*this);
    serve(server, "POST", "/tessik/v1/infer", ScriptedResponse::json(200, infer_answer(json::object())));
    test::LogCapture logs("runtime");
    auto out = call();
    ASSERT_TRUE(out.response) << out.response.error().to_string();
    EXPECT_FALSE(out.session_turn_used);
    EXPECT_FALSE(session.infer_control_plane);
    EXPECT_EQ(trail(), c.trail);
    if (c.warning) {
      EXPECT_NE(logs.text().find(c.warning), std::string::npos) << logs.text();
    }
  }
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
