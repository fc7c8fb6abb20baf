// The message routes over loopback against a kernel whose turns are scripted: the checks
// before a turn, what reaches the kernel, the reply record, and the event stream.

#include <fstream>

#include "api_fixture.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/base/file.hpp"
#include "support/log_capture.hpp"

namespace kestovan::api {
namespace {

namespace fs = std::filesystem;
namespace llm = runtime::llm;
using runtime::agent_loop::AgentLoopResult;

// Turns answer what the test scripted; the last request is kept.
class ScriptedKernel : public test::TestKernel {
 public:
  using TestKernel::TestKernel;

  std::expected<AgentLoopResult, std::string> next_result = AgentLoopResult{};
  std::vector<llm::StreamEvent> events;
  std::optional<std::string> stream_failure;
  std::optional<std::string> refuse_stream;
  std::optional<TurnRequest> last;
  // Set: the turn stays open and the test sends its events through this sender.
  bool live = false;
  std::optional<llm::StreamSender> live_tx;

  boost::asio::awaitable<std::expected<AgentLoopResult, std::string>> send_message(TurnRequest turn) override {
    last = std::move(turn);
    co_return next_result;
  }
  static boost::asio::awaitable<std::expected<AgentLoopResult, std::string>> outcome_of(
      std::optional<std::string> failure) {
    if (failure) co_return std::unexpected(*failure);
    co_return AgentLoopResult{};
  }
  // A turn that has already run: its events wait in the channel, which closes once read.
  boost::asio::awaitable<std::expected<StreamingTurn, std::string>> send_message_streaming(TurnRequest turn) override {
    co_return start_streaming(std::move(turn));
  }
  std::expected<StreamingTurn, std::string> start_streaming(TurnRequest turn) {
    last = std::move(turn);
    if (refuse_stream) return std::unexpected(*refuse_stream);
    auto [tx, rx] = llm::make_stream_channel(events.size() + 1);
    for (const auto& e : events) tx.try_send(e);
    if (live) live_tx = tx;
    std::optional<std::string> failure = stream_failure;
    return StreamingTurn{std::move(rx), [failure] { return outcome_of(failure); }};
  }
};

class Messaging : public test::ApiTest {
 protected:
  kestovan::test::TempDir tmp;
  kestovan::test::EnvGuard tmpdir{"TMPDIR", tmp.path().string()};
  std::shared_ptr<ScriptedKernel> scripted = std::make_shared<ScriptedKernel>(home.data_home());
  types::AgentId agent;

  void SetUp() override {
    kernel = scripted;
    agent = kernel->add_agent("helper");
    start();
  }
  void TearDown() override { upload_registry::clear(); }
  test::ClientResponse post(const std::string& target, const nlohmann::json& body) {
    test::HttpClient c("127.0.0.1", port());
    return c.post_json(target, body.dump());
  }
  std::string message_path() const { return "/api/agents/" + agent.to_string() + "/message"; }
};

TEST_F(Messaging, ATurnsResultBecomesTheReplyWithItsKeysInOrder) {
  AgentLoopResult r;
  r.response = "<think>plan</think>Hello there";
  r.total_usage.input_tokens = 12;
  r.total_usage.output_tokens = 5;
  r.iterations = 2;
  r.latency_ms = 40;
  r.compression_savings_pct = 12;
  r.adaptive_eco_reason_codes = std::vector<std::string>{};
  scripted->next_result = r;
  auto res = post(
      message_path(),
      {{"message", "hi"}, {"sender_id", "u1"}, {"sender_name", nullptr}, {"visibility", " LLMONLY "}, {"extra", 1}});
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.body,
            R"({"adaptive_eco_reason_codes":[],"compression_savings_pct":12,"input_tokens":12,"iterations":2,)"
            R"("latency_ms":40,"output_tokens":5,"response":"Hello there","turn_outcome":"completed"})");
  ASSERT_TRUE(scripted->last);
  EXPECT_EQ(scripted->last->agent, agent);
  EXPECT_EQ(scripted->last->text, "hi");
  EXPECT_EQ(scripted->last->sender_id, "u1");
  EXPECT_EQ(scripted->last->sender_name, std::nullopt);
  EXPECT_EQ(scripted->last->visibility, types::Visibility::LlmOnly);
  EXPECT_EQ(scripted->last->voice_input, false);
  EXPECT_EQ(scripted->last->blocks, std::nullopt);
}

TEST_F(Messaging, TheReplyTextWhenTheModelSaidNothing) {
  struct Case {
    bool silent;
    std::string response;
    std::uint64_t in;
    std::string reply, outcome;
  };
  const std::vector<Case> cases = {
      {true, "ignored", 3, "", "user_silent"},
      {false, "<think>only thinking</think>  ", 7,
       "[The agent completed processing but returned no text response. (7 in / 0 out | 1 iter)]", ""},
      {false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    AgentLoopResult r;
    r.silent = c.silent;
    r.response = c.response;
    r.total_usage.input_tokens = c.in;
    r.iterations = 1;
    scripted->next_result = r;
    auto body = post(message_path(), {{"message", "hi"}, {"voice_reply", true}}).json();
    if (c.silent) {
      EXPECT_EQ(body["response"], "");
      EXPECT_EQ(body["turn_outcome"], c.outcome);
      EXPECT_FALSE(body.contains("voice_reply_error"));  // nothing to speak
    } else if (c.in > 0) {
      EXPECT_EQ(body["response"], c.reply);
    } else {
      EXPECT_TRUE(body["response"].get<std::string>().starts_with("[No assistant text (0 tokens)."));
    }
  }
}

TEST_F(Messaging, ChecksBeforeTheTurnAndKernelErrorsByTheirText) {
  const std::string other = types::AgentId::generate().to_string();
  struct Case {
    std::string target;
    nlohmann::json body;
    unsigned status;
    std::string error, detail;
  };
  const std::vector<Case> cases = {
      {"/api/agents/helper/message", {{"message", "hi"}}, 400, "Invalid agent ID", "Agent id must be a valid UUID."},
      {"/api/agents/" + other + "/message",
       {{"message", std::string(65537, 'a')}},
       413,
       "Message too large",
       "Message exceeds 65536 bytes."},
      {"/api/agents/" + other + "/message",
       {{"message", "hi"}},
       404,
       "Agent not found",
       "No agent registered for id " + other + "."},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
    EXPECT_EQ(r.json()["detail"], c.detail);
    EXPECT_EQ(r.json()["path"], "/api/agents/:id/message");
  }
  // The upper-case and braced forms of the id reach the agent; 65536 bytes pass.
  std::string upper = agent.to_string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(post("/api/agents/{" + upper + "}/message", {{"message", std::string(65536, 'a')}}).status, 200u);
  // Bodies the extractor refuses never reach the kernel.
  scripted->last.reset();
  EXPECT_EQ(post(message_path(), {{"voice_reply", true}}).status, 422u);
  EXPECT_EQ(post(message_path(), {{"message", "x"}, {"voice_reply", nullptr}}).status, 422u);
  test::HttpClient c("127.0.0.1", port());
  auto twice = c.post_json(message_path(), R"({"message":"a","message":"b"})");
  EXPECT_EQ(twice.status, 422u);
  EXPECT_NE(twice.body.find("duplicate field `message`"), std::string::npos) << twice.body;
  EXPECT_EQ(c.post_json(message_path(), R"({"message":)").status, 400u);
  EXPECT_FALSE(scripted->last);

  const std::vector<std::pair<std::string, unsigned>> errors = {
      {"Agent not found: x (quota)", 404}, {"Quota exceeded", 429}, {"daily quota", 429}, {"QUOTA", 500}};
  for (const auto& [text, status] : errors) {
    scripted->next_result = std::unexpected(text);
    auto r = post(message_path(), {{"message", "hi"}});
    EXPECT_EQ(r.status, status) << text;
    EXPECT_EQ(r.json()["error"], "Message delivery failed");
    EXPECT_EQ(r.json()["detail"], text);
  }
}

TEST_F(Messaging, AnImageUploadIsAttachedAsABlockAndCopiedIntoTheWorkspace) {
  const fs::path workspace = tmp.path() / "ws";
  auto entry = *kernel->registry().get(agent);
  entry.manifest.workspace = workspace.string();
  ASSERT_TRUE(kernel->registry().replace_manifest(agent, entry.manifest));
  ASSERT_TRUE(ensure_upload_dir());
  const std::string id = base::Uuid::v4().to_string();
  std::ofstream(upload_dir() / id) << "PNGDATA";
  upload_registry::insert(id, {"Q3 report (final).png", "image/png", std::nullopt, std::nullopt});

  auto r = post(message_path(), {{"message", "look"}, {"attachments", {{{"file_id", id}}}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(scripted->last && scripted->last->blocks);
  ASSERT_EQ(scripted->last->blocks->size(), 1u);
  const auto& image = std::get<types::ContentBlock::Image>((*scripted->last->blocks)[0].value);
  EXPECT_EQ(image.media_type, "image/png");
  EXPECT_EQ(image.data, "UE5HREFUQQ==");
  const std::string copy = "uploads/" + id + "_Q3_report__final_.png";
  EXPECT_EQ(scripted->last->text,
            "look\n\nThe attached file(s) were copied into your agent workspace. Use **file_read** with the path "
            "below (relative to the workspace root), not the display name alone:\n- `" +
                copy + "` \xE2\x80\x94 original filename: Q3 report (final).png");
  EXPECT_EQ(*base::read_file(workspace / copy), "PNGDATA");
  EXPECT_EQ(scripted->last->voice_input, std::nullopt);
}

TEST_F(Messaging, AVoiceUploadWithATranscriptIsMergedAndTheTurnCountsAsSpeech) {
  ASSERT_TRUE(ensure_upload_dir());
  const std::string id = base::Uuid::v4().to_string();
  std::ofstream(upload_dir() / id) << "ogg";
  upload_registry::insert(id, {"voice.ogg", "audio/ogg", std::string(" what time is it "), std::nullopt});
  ASSERT_EQ(post(message_path(), {{"message", " please "}, {"attachments", {{{"file_id", id}}}}}).status, 200u);
  const std::string& text = scripted->last->text;
  EXPECT_TRUE(text.starts_with("please\n\n[Voice]:\nwhat time is it\n\n[VESKOR_VOICE_POLICY]")) << text;
  EXPECT_TRUE(text.ends_with("[/VESKOR_VOICE_POLICY]\n"));
  EXPECT_EQ(scripted->last->voice_input, true);

  // Untranscribed audio (no speech engine here) gets the voice context and the tool hint.
  const std::string raw = base::Uuid::v4().to_string();
  std::ofstream(upload_dir() / raw) << "ogg";
  upload_registry::insert(raw, {"v.webm", "audio/webm", std::nullopt, std::nullopt});
  ASSERT_EQ(post(message_path(), {{"message", "hi"}, {"attachments", {{{"file_id", raw}}}}}).status, 200u);
  EXPECT_TRUE(scripted->last->text.starts_with("[VESKOR_VOICE_CONTEXT]\n")) << scripted->last->text;
  EXPECT_NE(scripted->last->text.find("VESKOR_VOICE file_id=" + raw + " content_type=audio/webm\n"), std::string::npos);
  EXPECT_NE(scripted->last->text.find("**Voice/audio attachments**"), std::string::npos);
  EXPECT_EQ(scripted->last->voice_input, std::nullopt);
}

TEST_F(Messaging, LearnMessagesStageASkillDraftAndVoiceRepliesSayWhyThereIsNone) {
  AgentLoopResult r;
  r.response = "Noted.";
  scripted->next_result = r;
  auto body = post(message_path(), {{"message", "  [LEARN] how to brew tea"}, {"voice_reply", true}}).json();
  ASSERT_TRUE(body.contains("skill_draft_path")) << body.dump();
  EXPECT_TRUE(fs::exists(body["skill_draft_path"].get<std::string>()));
  EXPECT_EQ(
      body["voice_reply_error"],
      "local TTS not ready: no Piper bundle and no macOS `say` available \xE2\x80\x94 see /api/system/local-voice");
  EXPECT_FALSE(post(message_path(), {{"message", "see [learn]"}}).json().contains("skill_draft_path"));
}

struct Frame {
  std::string event;
  std::string data;
};
std::vector<Frame> frames(const std::string& body) {
  std::vector<Frame> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find("\n\n", pos);
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    Frame f;
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("data: ")) f.data = line.substr(6);
      if (line.starts_with(":")) f.event = line;
    }
    out.push_back(f);
  }
  return out;
}

TEST_F(Messaging, TheStreamRelaysEveryEventAndEndsWithTheTurn) {
  nlohmann::json deep = 1;
  for (int i = 0; i < 49; ++i) deep = nlohmann::json::array({deep});
  scripted->events = {llm::TextDelta{"Hel"},
                      llm::ToolUseStart{"c1", "file_read"},
                      llm::ToolInputDelta{""},
                      llm::ToolInputDelta{"{\"p"},
                      llm::ToolUseEnd{"c1", "file_read", deep},
                      llm::ThinkingDelta{"hmm"},
                      llm::ContentComplete{types::StopReason::ToolUse, {3, 4}},
                      llm::PhaseChange{"tool_use", std::nullopt},
                      llm::ToolExecutionResult{"c1", "file_read", "text", false},
                      llm::TurnMetadata{},
                      llm::PlixRuntimeTelemetry{{{"b", 1}, {"a", 2}}},
                      llm::ContentComplete{types::StopReason::EndTurn, {5, 6}}};
  auto r = post(message_path() + "/stream", {{"message", "go"}, {"voice_reply", true}});
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_TRUE(r.chunked);
  auto f = frames(r.body);
  ASSERT_EQ(f.size(), 12u) << r.body;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"chunk", R"({"content":"Hel","done":false})"},
      {"tool_use", R"({"id":"c1","tool":"file_read"})"},
      {": skip", ""},
      {"tool_input_delta", R"({"delta":"{\"p"})"},
      {"tool_input",
       R"({"id":"c1","input":{"max_depth_allowed":48,"truncation":"json_depth_exceeded"},"tool":"file_read"})"},
      {": skip", ""},
      {"done", R"({"done":true,"usage":{"input_tokens":3,"output_tokens":4}})"},
      {"phase", R"({"detail":null,"phase":"tool_use"})"},
      {"tool_result", R"({"id":"c1","is_error":false,"result":"text","tool":"file_read"})"},
      {": skip", ""},
      {"plix_runtime_telemetry", R"({"a":2,"b":1})"},
      {"done", R"({"done":true,"usage":{"input_tokens":5,"output_tokens":6}})"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(f[i].event, expected[i].first) << i;
    EXPECT_EQ(f[i].data, expected[i].second) << i;
  }
  EXPECT_EQ(scripted->last->blocks, std::nullopt);
}

TEST_F(Messaging, ATurnFailingMidStreamSendsOneErrorEventBeforeTheEnd) {
  scripted->events = {llm::TextDelta{"partial"}};
  scripted->stream_failure = "LLM driver error: connection reset";
  auto r = post(message_path() + "/stream", {{"message", "go"}});
  ASSERT_EQ(r.status, 200u);
  auto f = frames(r.body);
  ASSERT_EQ(f.size(), 2u) << r.body;
  EXPECT_EQ(f[0].event, "chunk");
  EXPECT_EQ(f[1].event, "error");
  EXPECT_EQ(f[1].data, R"({"error":"LLM driver error: connection reset"})");
}

TEST_F(Messaging, AClientLeavingMidStreamLetsGoOfTheTurnWithoutStoppingIt) {
  scripted->live = true;
  scripted->events = {llm::TextDelta{"first"}};
  {
    test::HttpClient c("127.0.0.1", port());
    const std::string body = R"({"message":"go"})";
    c.write("POST " + message_path() +
            "/stream HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(c.read_exact(12), "HTTP/1.1 200");
  }  // the client goes away
  ASSERT_TRUE(scripted->live_tx);
  // The turn goes on sending; once the server has noticed, its sends find no reader.
  EXPECT_TRUE(test::eventually([&] {
    (void)scripted->live_tx->try_send(llm::TextDelta{"more"});
    return scripted->live_tx->is_closed();
  }));
}

TEST_F(Messaging, StreamRefusalsAnswerJsonErrors) {
  struct Case {
    std::string target;
    std::string message;
    unsigned status;
    std::string detail;
  };
  const std::string other = types::AgentId::generate().to_string();
  const std::vector<Case> cases = {
      {"/api/agents/helper/message/stream", "x", 400, "Agent id must be a valid UUID."},
      {"/api/agents/" + other + "/message/stream", std::string(65537, 'a'), 413, "Message exceeds 65536 bytes (64KB)."},
      {"/api/agents/" + other + "/message/stream", "x", 404, "No agent registered for id " + other + "."},
  };
  for (const auto& c : cases) {
    auto r = post(c.target, {{"message", c.message}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["detail"], c.detail);
    EXPECT_EQ(r.json()["path"], "/api/agents/:id/message/stream");
  }
  scripted->refuse_stream = "Agent not found: gone";
  kestovan::test::LogCapture log("api");
  auto r = post(message_path() + "/stream", {{"message", "x"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json()["error"], "Streaming message failed");
  EXPECT_EQ(r.json()["detail"], "Agent not found: gone");
  EXPECT_TRUE(log.has("warning Streaming message failed for agent " + agent.to_string() + ": Agent not found: gone"));
}

TEST(MessagingWithoutSendEntry, AKernelWithoutTheOperationAnswersAClearError) {
  kestovan::test::TempHome home;
  auto kernel = std::make_shared<test::TestKernel>(home.data_home());
  auto id = kernel->add_agent("a");
  test::ApiServer server(kernel);
  test::HttpClient c("127.0.0.1", server.port());
  auto r = c.post_json("/api/agents/" + id.to_string() + "/message", R"({"message":"hi"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json()["detail"], "The kernel's message entry is not available in this build");
}

}  // namespace
}  // namespace kestovan::api
