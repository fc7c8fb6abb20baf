// The graph memory of a turn: what the prompt recalls (the block selected for the message, the
// session goal and missions, the persona traits, the receipt) and what a completed turn writes
// back (episode, facts, pattern, trajectory, procedure learning, session goal, background
// learning, the semantic memory) and in which order. Both loops run the same core, so the same
// script must write the same records whether the turn is streamed or not.

#include "kestovan/runtime/agent_loop/neighbours/turn_memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>

#include "agent_loop/turn_fixture.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/runtime/agent_loop/streaming_loop.hpp"
#include "kestovan/runtime/audit/compose_telemetry.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using namespace turn_fixture;
using boost::asio::awaitable;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// A graph writer that logs each write (ids and times left out, so two runs compare equal).
class RecordingWriter : public fakes::FakeGraphWriter {
 public:
  explicit RecordingWriter(std::vector<std::string>& log) : log_(log) {}

  std::vector<PersonaTrait> persona;
  bool episode_fails = false;
  bool promotion_eligible = true;
  bool episode_elsewhere = false;
  std::vector<TurnTrajectoryRecord> trajectories;

  awaitable<void> drain_python_graph_memory_inbox() override {
    log_.push_back("inbox");
    co_return;
  }
  awaitable<std::vector<PersonaTrait>> recall_persona(std::int64_t max_age_secs) override {
    log_.push_back("persona " + std::to_string(max_age_secs));
    co_return persona;
  }
  awaitable<std::optional<base::Uuid>> record_turn(TurnEpisodeRecord r) override {
    // As a store's write does: on another thread, the turn suspended meanwhile.
    if (episode_elsewhere) (void)co_await base::run_blocking([] { return 0; });
    log_.push_back(fmt::format("episode tools={} tags={} gate={} trust={} trace_agent={} project={}", joined(r.tools),
                               joined(r.tags), r.vitals_gate.value_or("-"),
                               r.vitals_trust ? fmt::format("{:.1f}", *r.vitals_trust) : "-",
                               r.trace && r.trace->contains("agent_id") ? "yes" : "no", r.project_id.value_or("-")));
    if (episode_fails) co_return std::nullopt;
    episode_ = base::Uuid::v4();
    co_return episode_;
  }
  awaitable<void> record_fact_with_tags(std::string text, std::vector<std::string> tags,
                                        std::optional<std::string> project, base::Uuid id, float confidence) override {
    log_.push_back(fmt::format("fact {} tags={} conf={:.1f} of_episode={}", text, joined(tags), confidence,
                               id == episode_ ? "yes" : "no"));
    co_await FakeGraphWriter::record_fact_with_tags(std::move(text), std::move(tags), std::move(project), id,
                                                    confidence);
  }
  awaitable<std::optional<PatternUpsertOutcome>> record_pattern_with_outcome(std::string name,
                                                                             std::vector<std::string> tools,
                                                                             std::optional<std::string>,
                                                                             std::optional<std::string>,
                                                                             float) override {
    // The first-run loop-recovery seeds are not the turn's own write.
    if (!name.starts_with("plix_")) log_.push_back(fmt::format("pattern {} {}", name, joined(tools)));
    co_return PatternUpsertOutcome{.pattern_id = base::Uuid::v4(), .just_promoted = promotion_eligible};
  }
  awaitable<void> record_trajectory_for_episode(TurnTrajectoryRecord r) override {
    log_.push_back(fmt::format("trajectory {} steps={} of_episode={} frame={} fitness={}",
                               base::enum_to_string(r.outcome), r.steps ? r.steps->size() : 0,
                               r.episode_id == episode_ ? "yes" : "no", r.frame_vars.dump(),
                               r.fitness_delta.value_or(0.0)));
    trajectories.push_back(std::move(r));
    co_return;
  }

 private:
  std::vector<std::string>& log_;
  base::Uuid episode_;
};

class LowerCaseTagger : public ToolNameTagger {
 public:
  SemanticTag map_tool_name(std::string_view name) const override {
    return {base::ascii_lower(base::ascii_trim(name)), std::string(kToolTagNamespace), 1.0f};
  }
};

class FixedVitals : public VitalsClassifier {
 public:
  std::optional<CognitiveVitals> vitals;
  std::optional<CognitiveVitals> classify_from_text(std::string_view, std::size_t) const override { return vitals; }
};

// The graph-memory and learning services, logging every call into the same log as the writer.
class RecordingServices : public TurnMemoryServices {
 public:
  explicit RecordingServices(std::vector<std::string>& log) : log_(log) {}

  PromptMemoryContext context;
  std::optional<types::GraphMemoryPromptReceipt> receipt;
  TurnExtraction extraction;
  FixedVitals classifier;
  bool own_classifier = true;  // false: the loop classifies replies itself
  LowerCaseTagger tagger;

  awaitable<std::string> workspace_context_freshness_for_prompt() override {
    log_.push_back("freshness");
    co_return std::string("fresh");
  }
  awaitable<PromptMemoryContext> build_prompt_memory_context(GraphMemoryWriter&, std::string user,
                                                             const MemoryPolicy& policy, std::string freshness,
                                                             bool failure_learning) override {
    log_.push_back(fmt::format("context user={} freshness={} failure_learning={} writes={}", user, freshness,
                               failure_learning, policy.allow_writes()));
    co_return context;
  }
  awaitable<void> append_mission_and_session_goal_prompt(GraphMemoryWriter&, std::string& prompt,
                                                         SessionGoalTurnContext goal, std::string, std::string user,
                                                         bool missions, bool writes) override {
    log_.push_back(fmt::format("goal prompt user={} missions={} writes={} prior={}", user, missions, writes,
                               goal.prior_user_text.value_or("-")));
    prompt += "\n\n## Session goal\nShip it.";
    co_return;
  }
  std::optional<types::GraphMemoryPromptReceipt> build_graph_memory_prompt_receipt(
      const MemoryPolicy&, const PromptMemoryContext& ctx, const std::optional<std::string>& persona,
      std::string_view model, std::string_view) const override {
    log_.push_back(fmt::format("receipt block={} persona={} model={}", !ctx.is_empty(), persona.has_value(), model));
    return receipt;
  }
  awaitable<void> accumulate_session_goal_tool_batch(GraphMemoryWriter&, std::size_t calls) override {
    log_.push_back(fmt::format("goal batch {}", calls));
    co_return;
  }
  const ToolNameTagger* tool_tagger() const override { return &tagger; }
  const VitalsClassifier* vitals_classifier() const override { return own_classifier ? &classifier : nullptr; }
  std::vector<std::string> tag_episode(std::span<const std::string>) const override { return {"topic:files"}; }
  std::vector<std::string> tag_fact(std::string_view text) const override {
    return {"topic:" + std::string(text.substr(0, 3))};
  }
  TurnExtraction graph_memory_turn_extraction(std::string_view user, std::string_view reply,
                                              std::span<const std::string> canonical, std::span<const std::string>,
                                              std::string_view) const override {
    log_.push_back(fmt::format("extract user={} reply={} tools={}", user, reply,
                               joined(std::vector<std::string>(canonical.begin(), canonical.end()))));
    return extraction;
  }
  nlohmann::json trajectory_turn_frame_vars(bool has_vitals, std::optional<float>,
                                            std::span<const std::string> procedures,
                                            std::optional<float>) const override {
    return {{"vitals", has_vitals}, {"procedures", procedures.size()}};
  }
  std::optional<double> vitals_trust_fitness_delta(std::string_view, bool, std::optional<float>) override {
    return 0.25;
  }
  void maybe_auto_submit_pattern_promotion(const std::filesystem::path& home, std::string,
                                           PatternUpsertOutcome) override {
    log_.push_back("promotion in_home=" + std::string(home == types::duskwell_home_dir() ? "yes" : "no"));
  }
  void record_reuse_outcomes_for_selected_procedures(const std::filesystem::path&, std::string,
                                                     std::vector<std::string> ids, TrajectoryOutcome outcome,
                                                     std::optional<std::string> failure_id, std::string note) override {
    log_.push_back(fmt::format("reuse {} {} failure={} note={}", joined(ids), base::enum_to_string(outcome),
                               failure_id.value_or("-"), note));
  }
  void maybe_submit_patches_for_selected_procedures(const std::filesystem::path&, std::string,
                                                    std::vector<std::string> ids, std::optional<std::string> failure_id,
                                                    std::string note) override {
    log_.push_back(fmt::format("patches {} failure={} note={}", joined(ids), failure_id.value_or("-"), note));
  }
  awaitable<void> record_session_goal_turn_progress(std::shared_ptr<GraphMemoryWriter> writer, std::string,
                                                    std::string user, std::uint32_t tools) override {
    log_.push_back(fmt::format("goal progress user={} tools={} writer={}", user, tools, writer != nullptr));
    co_return;
  }
  void spawn_persona_background(std::shared_ptr<GraphMemoryWriter> writer, std::vector<std::string> tools,
                                bool flag) override {
    log_.push_back(
        fmt::format("background learning tools={} flag={} writer={}", joined(tools), flag, writer != nullptr));
  }

 private:
  std::vector<std::string>& log_;
};

// Records the finished call's trajectory step in its round's buffer, as the dispatcher does.
class TrajectoryTools : public ToolExecutor {
 public:
  explicit TrajectoryTools(ToolExecutor& inner) : inner_(inner) {}
  std::chrono::milliseconds tool_execution_timeout(std::string_view name) const override {
    return inner_.tool_execution_timeout(name);
  }
  awaitable<types::ToolResult> execute(const types::ToolCall& call, const ToolCallContext& context) override {
    const auto started = std::chrono::steady_clock::now();
    // The stand-in keeps the contexts it saw; it must not keep the round's buffer alive.
    ToolCallContext inner_context = context;
    inner_context.trajectory.reset();
    types::ToolResult result = co_await inner_.execute(call, inner_context);
    record_trajectory_tool_step(context.trajectory.get(), context.trajectory_index, call.name, call.id, started,
                                result);
    co_return result;
  }

 private:
  ToolExecutor& inner_;
};

class MissionKernel : public fakes::FakeKernel {
 public:
  bool mission_substrate_enabled(std::string_view) override { return true; }
};

class TurnMemoryTest : public AgentLoopTest {
 protected:
  void SetUp() override {
    AgentLoopTest::SetUp();
    log.clear();
    writer = std::make_shared<RecordingWriter>(log);
    writer->persona = {
        {"curious", 0.9}, {"shy", 0.05}, {"odd", std::numeric_limits<double>::quiet_NaN()}, {"terse", 0.1}};
    opener.writer = writer;
    services = std::make_unique<RecordingServices>(log);
    services->context.known_facts = {"likes tea"};
    services->context.selection_debug = {{{"block", "KnownFacts"}}};
    services->context.selected_procedure_ids = {"proc-a", "proc-b"};
    types::GraphMemoryPromptReceipt receipt;
    receipt.model_id = "fake-model";
    receipt.tokens_with_memory_o200k = 42;
    services->receipt = receipt;
    services->extraction.facts = {{"user likes tea", 0.8f}, {"", 0.5f}, {"project uses make", 0.7f}};
    services->extraction.pattern = PatternCandidate{"read then answer", {"file_read"}, 0.6f};
    services->classifier.vitals = CognitiveVitals{VitalsGate::Pass, "answer", 0.5f};
  }

  AgentLoopInputs memory_inputs(std::string user) {
    auto in = inputs(std::move(user));
    in.graph_memory = &opener;
    in.turn_memory = services.get();
    in.kernel = kernel;
    in.tools = &trajectory_tools;
    in.trajectory_recording = true;
    in.failure_learning = true;
    return in;
  }

  AgentLoopReturn run_streamed(AgentLoopInputs in) {
    auto [tx, rx] = llm::make_stream_channel(kStreamEventChannelCapacity);
    auto r = test::run(run_agent_loop_streaming(std::move(in), std::move(tx)));
    receipts.clear();
    while (auto e = rx.try_receive()) {
      if (const auto* m = std::get_if<llm::TurnMetadata>(&*e)) receipts.push_back(m->record);
    }
    return r;
  }

  std::vector<std::string> semantic_memories() {
    types::MemoryFilter filter;
    filter.agent_id = session.agent_id;
    auto found = test::run(memory->recall_with_embedding_async("User", 10, filter, std::nullopt));
    EXPECT_TRUE(found);
    std::vector<std::string> out;
    if (found)
      for (const auto& f : *found) out.push_back(f.content + " |" + f.scope);
    return out;
  }

  std::vector<std::string> log;
  std::shared_ptr<RecordingWriter> writer;
  fakes::FakeGraphOpener opener;
  std::unique_ptr<RecordingServices> services;
  std::shared_ptr<MissionKernel> kernel = std::make_shared<MissionKernel>();
  TrajectoryTools trajectory_tools{tools};
  std::vector<nlohmann::json> receipts;
};

TEST_F(TurnMemoryTest, PromptCarriesTheGraphMemoryBlocksInOrderAndTheReceiptGoesOut) {
  driver->script = {text_reply("Tea it is.")};
  auto r = run_streamed(memory_inputs("what do I like?"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(driver->requests.size(), 1u);
  const std::string system = driver->requests[0].system.value_or("");
  // The selected block, then the session goal, then the traits of at least 0.1 strength.
  EXPECT_TRUE(system.ends_with(
      "You are a test agent.\n## KnownFacts\n- likes tea\n\n\n## Session goal\nShip it.\n\n[Persona traits active: "
      "curious (strength=0.90), terse (strength=0.10)]"))
      << system;
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0], "inbox");
  EXPECT_EQ(log[1], "freshness");
  EXPECT_EQ(log[2], "context user=what do I like? freshness=fresh failure_learning=true writes=true");
  EXPECT_EQ(log[3], "goal prompt user=what do I like? missions=true writes=true prior=-");
  EXPECT_EQ(log[4], "persona 7776000");
  EXPECT_EQ(log[5], "receipt block=true persona=true model=fake-model");
  // The receipt event is the turn's first and carries the graph-memory receipt; so does the result.
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["graph_memory_prompt_receipt"]["tokens_with_memory_o200k"], 42);
  ASSERT_TRUE(r->graph_memory_receipt);
  EXPECT_EQ(r->graph_memory_receipt->tokens_with_memory_o200k, 42u);
}

TEST_F(TurnMemoryTest, ReadsRefusedLeaveThePromptAloneAndStillWriteBack) {
  struct ReadCase {
    const char* name;
    bool reads;
    bool with_writer;
  };
  for (const ReadCase c : {ReadCase{"reads off", false, true}, ReadCase{"no writer", true, false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    driver = std::make_shared<TurnScriptDriver>();
    driver->script = {text_reply("Fine.")};
    auto in = memory_inputs("hi");
    // The control arm reads nothing and still writes.
    if (!c.reads) in.memory_policy.ab_variant = "control";
    if (!c.with_writer) in.graph_memory = nullptr;
    auto r = test::run(run_agent_loop(std::move(in)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(driver->requests[0].system.value_or("").find("## KnownFacts"), std::string::npos);
    EXPECT_EQ(driver->requests[0].system.value_or("").find("Persona traits"), std::string::npos);
    EXPECT_FALSE(r->graph_memory_receipt);
    const bool wrote_episode =
        std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("episode "); });
    EXPECT_EQ(wrote_episode, c.with_writer);
    EXPECT_EQ(semantic_memories(), std::vector<std::string>{"User asked: hi\nI responded: Fine. |episodic"});
  }
}

// One tool round, then the answer, over real HTTP: the whole write-back, in its fixed order,
// and the same records from both loops.
TEST_F(TurnMemoryTest, BothLoopsWriteTheSameRecordsInTheFixedOrder) {
  struct Run {
    std::vector<std::string> log;
    std::vector<std::string> memories;
    std::vector<Message> session;
    std::vector<TrajectoryStep> steps;
  };
  auto one_run = [&](bool streamed) {
    SetUp();
    test::FakeProvider fake;
    fake.push(test::FakeReply::tool_call("File_Read", json{{"path", "a.txt"}}, "call_7"));
    fake.push(test::FakeReply::text("Read it."));
    drivers::DriverConfig c;
    c.provider = "openai";
    c.api_key = "sk-test";
    c.base_url = fake.openai_base_url();
    tools_defs.push_back({"File_Read", "read", json{{"type", "object"}}});
    auto in = memory_inputs("read a.txt");
    in.driver = *drivers::create_driver(c);
    auto r = streamed ? run_streamed(std::move(in)) : test::run(run_agent_loop(std::move(in)));
    EXPECT_TRUE(r) << r.error();
    Run out{log, semantic_memories(), reloaded(), {}};
    if (!writer->trajectories.empty() && writer->trajectories[0].steps) out.steps = *writer->trajectories[0].steps;
    return out;
  };
  const Run plain = one_run(false);
  const Run streamed = one_run(true);

  const std::vector<std::string> expected = {
      "inbox",
      "freshness",
      "context user=read a.txt freshness=fresh failure_learning=true writes=true",
      "goal prompt user=read a.txt missions=true writes=true prior=-",
      "persona 7776000",
      "receipt block=true persona=true model=fake-model",
      "goal batch 1",
      // The extraction comes first: the turn's writes go to the writer as one batch.
      "extract user=read a.txt reply=Read it. tools=file_read",
      "episode tools=file_read tags=topic:files gate=pass trust=0.5 trace_agent=yes project=-",
      "fact user likes tea tags=topic:use conf=0.8 of_episode=yes",
      "fact project uses make tags=topic:pro conf=0.7 of_episode=yes",
      "pattern read then answer file_read",
      "trajectory success steps=1 of_episode=yes frame={\"procedures\":2,\"vitals\":true} fitness=0.25",
      "promotion in_home=yes",
      "reuse proc-a,proc-b success failure=- note=Agent loop ended with Completed",
      "goal progress user=read a.txt tools=1 writer=true",
      "background learning tools=file_read flag=false writer=true",
  };
  EXPECT_EQ(plain.log, expected);
  EXPECT_EQ(streamed.log, plain.log);
  EXPECT_EQ(plain.memories, std::vector<std::string>{"User asked: read a.txt\nI responded: Read it. |episodic"});
  EXPECT_EQ(streamed.memories, plain.memories);
  EXPECT_EQ(streamed.session, plain.session);
  ASSERT_EQ(plain.steps.size(), 1u);
  ASSERT_EQ(streamed.steps.size(), 1u);
  EXPECT_EQ(plain.steps[0].step_id, "s_0_call_7");
  EXPECT_EQ(streamed.steps[0].step_id, plain.steps[0].step_id);
  EXPECT_EQ(streamed.steps[0].operation, "File_Read");
}

TEST_F(TurnMemoryTest, TemporaryModeWritesNothingAndStillSaves) {
  driver->script = {tool_reply({{"c1", "file_write", json::object()}}), text_reply("Done.")};
  auto in = memory_inputs("write it");
  in.memory_policy.temporary_mode = true;
  auto& counters = memory_policy_counters();
  const auto reads_before = counters.suppressed_reads.load();
  const auto writes_before = counters.suppressed_writes.load();
  auto r = run_streamed(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(counters.suppressed_reads.load() - reads_before, 1u);
  // Once at preparation, then the episode, the session goal and the semantic memory.
  EXPECT_EQ(counters.suppressed_writes.load() - writes_before, 4u);
  // Only the inbox import runs: it brings in what the PLIX side wrote, the turn writes nothing.
  EXPECT_EQ(log, std::vector<std::string>{"inbox"});
  EXPECT_TRUE(semantic_memories().empty());
  auto saved = reloaded();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(text_of(saved[3]), "Done.");
}

TEST_F(TurnMemoryTest, FailedEpisodeSkipsItsFactsPatternAndTrajectoryOnly) {
  writer->episode_fails = true;
  driver->script = {text_reply("Ok.")};
  test::LogCapture logs("runtime");
  auto r = run_streamed(memory_inputs("go"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(logs.count("warning PLIX graph memory: episode write failed; skipping turn facts/patterns (streaming)"),
            1u);
  std::vector<std::string> after_episode;
  bool seen = false;
  for (const auto& l : log) {
    if (seen) after_episode.push_back(l);
    if (l.starts_with("episode ")) seen = true;
  }
  EXPECT_EQ(after_episode, (std::vector<std::string>{"goal progress user=go tools=0 writer=true",
                                                     "background learning tools= flag=false writer=true"}));
  EXPECT_EQ(semantic_memories().size(), 1u);
}

TEST_F(TurnMemoryTest, FailedSaveComesAfterTheGraphWritesAndBeforeTheSemanticMemory) {
  driver->script = {text_reply("Ok.")};
  break_session_saves();
  auto r = run_streamed(memory_inputs("go"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), types::DuskwellError::Kind::Memory);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("episode "); }));
  EXPECT_EQ(log.back(), "background learning tools= flag=false writer=true");
  EXPECT_TRUE(semantic_memories().empty());
}

// The graph memory's writes and the final save run side by side; the loop returns only once
// both have landed, whichever ends last.
TEST_F(TurnMemoryTest, LoopReturnsOnceTheGraphWritesAndTheSaveHaveLanded) {
  writer->episode_elsewhere = true;
  driver->script = {text_reply("Ok.")};
  std::vector<std::string> log_when_returned;
  std::vector<Message> stored_when_returned;
  bool answered = false;
  boost::asio::io_context ctx;
  auto turn = [&](AgentLoopInputs in) -> awaitable<void> {
    auto r = co_await run_agent_loop(std::move(in));
    answered = r && r->response == "Ok.";
    log_when_returned = log;
    stored_when_returned = reloaded();
  };
  boost::asio::co_spawn(ctx, turn(memory_inputs("go")), boost::asio::detached);
  ctx.run();
  EXPECT_TRUE(answered);
  ASSERT_FALSE(log_when_returned.empty());
  EXPECT_TRUE(std::any_of(log_when_returned.begin(), log_when_returned.end(),
                          [](const std::string& l) { return l.starts_with("episode "); }));
  EXPECT_EQ(log_when_returned.back(), "background learning tools= flag=false writer=true");
  ASSERT_EQ(stored_when_returned.size(), 2u);
  EXPECT_EQ(text_of(stored_when_returned[1]), "Ok.");
  EXPECT_EQ(semantic_memories().size(), 1u);
}

TEST_F(TurnMemoryTest, GateFailSkipsThePatternAndAFailedTurnProposesProcedurePatches) {
  services->classifier.vitals = CognitiveVitals{VitalsGate::Fail, "answer", 0.2f};
  // Empty replies with tokens: one retry, then the turn ends as a provider failure.
  driver->script = {text_reply("", 10, 5)};
  test::LogCapture logs("runtime");
  auto r = test::run(run_agent_loop(memory_inputs("hello?")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, AgentLoopOutcome::ProviderFailure);
  EXPECT_TRUE(logs.has("debug skipping record_pattern: vitals gate=fail agent_id="));
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("pattern"); }));
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("promotion"); }));
  const std::string failure = "turn:" + session.id.to_string() + ":ProviderFailure";
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "reuse proc-a,proc-b aborted failure=" + failure + " note=Agent loop ended with ProviderFailure"),
            log.end())
      << joined(log);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "patches proc-a,proc-b failure=" + failure + " note=Agent loop ended with ProviderFailure"),
            log.end());
}

TEST_F(TurnMemoryTest, WithoutServicesAPlainWriterStillGetsTheEpisodeAndItsNotice) {
  auto plain = std::make_shared<fakes::FakeGraphWriter>();
  opener.writer = plain;
  driver->script = {text_reply("Plain.")};
  auto in = memory_inputs("plain");
  in.turn_memory = nullptr;
  auto r = test::run(run_agent_loop(std::move(in)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(driver->requests[0].system.value_or("").find("Persona traits"), std::string::npos);
  ASSERT_EQ(plain->episodes().size(), 1u);
  EXPECT_TRUE(plain->episodes()[0].tools.empty());
  EXPECT_TRUE(plain->episodes()[0].trace.contains("agent_id"));
  EXPECT_EQ(plain->hooks(), std::vector<std::string>{"turn_complete"});
  EXPECT_TRUE(plain->facts().empty());
}

// The episode's vitals: those the model response carried, else the services' classifier, else
// the loop's own text classifier.
TEST_F(TurnMemoryTest, EpisodeVitalsComeFromTheResponseBeforeAnyClassifier) {
  struct VitalsCase {
    std::string name;
    std::optional<CognitiveVitals> reported;
    bool own_classifier;
    std::string reply;
    std::string expected;  // gate and trust of the episode line
  };
  const std::vector<VitalsCase> cases = {
      {"reported", CognitiveVitals{VitalsGate::Warn, "retrieval:0.30", 0.3f}, true, "Tea.", "gate=warn trust=0.3"},
      {"services' classifier", std::nullopt, true, "Tea.", "gate=pass trust=0.5"},
      {"loop's text classifier", std::nullopt, false, "Sorry, I cannot help with that.", "gate=warn trust=0.5"},
      {"reported without services' classifier", CognitiveVitals{VitalsGate::Fail, "adversarial:0.10", 0.1f}, false,
       "Tea.", "gate=fail trust=0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    services->own_classifier = c.own_classifier;
    auto reply = text_reply(c.reply);
    reply.vitals = c.reported;
    driver->script = {reply};
    auto r = test::run(run_agent_loop(memory_inputs("what do I like?")));
    ASSERT_TRUE(r) << r.error();
    auto episode = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("episode "); });
    ASSERT_NE(episode, log.end());
    EXPECT_NE(episode->find(c.expected), std::string::npos) << *episode;
  }
}

// With graph memory as segments and apply mode on, the compiler gets the prompt as it stood
// before the memory block plus the block's own segments, and its composed prompt is sent.
TEST_F(TurnMemoryTest, ApplyModeSendsTheComposedPromptWithGraphMemoryAsSegments) {
  test::EnvGuard apply("PLIX_CONTEXT_COMPOSE_APPLY", "1");
  test::EnvGuard segments("PLIX_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS", "on");
  services->context.known_facts = {"segmentfact"};
  driver->script = {text_reply("Tea it is.")};
  auto r = test::run(run_agent_loop(memory_inputs("what do I like?")));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(driver->requests.size(), 1u);
  const std::string system = driver->requests[0].system.value_or("");
  EXPECT_NE(system.find("You are a test agent."), std::string::npos) << system;
  // The section arrives once, as its segment: the rendered block stays out.
  const auto first = system.find("## KnownFacts\n- segmentfact");
  ASSERT_NE(first, std::string::npos) << system;
  EXPECT_EQ(system.find("## KnownFacts", first + 1), std::string::npos) << system;
  ASSERT_FALSE(driver->requests[0].messages.empty());
  EXPECT_EQ(driver->requests[0].messages.back().content.text_content(), "what do I like?");
  EXPECT_TRUE(audit::compose_telemetry::take_compose_turn(session.agent_id.to_string()));
}

TEST(MemoryProjectScope, ProjectIdNeedsTheSwitchAndANonBlankText) {
  struct ScopeCase {
    std::optional<std::string> scope;
    nlohmann::json project;
    std::optional<std::string> expected;
  };
  const std::vector<ScopeCase> cases = {
      {std::nullopt, "alpha", std::nullopt}, {" Yes ", "  alpha ", "alpha"}, {"on", 42, std::nullopt},
      {"true", "   ", std::nullopt},         {"2", "alpha", std::nullopt},   {"enabled", "alpha", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.value_or("<unset>") + " " + c.project.dump());
    test::EnvGuard scope("PLIX_MEMORY_PROJECT_SCOPE", c.scope);
    test::EnvGuard env_id("PLIX_MEMORY_PROJECT_ID", "beta");
    types::AgentManifest m;
    m.metadata["project_id"] = c.project;
    EXPECT_EQ(effective_memory_project_id(m), c.expected);
  }
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
