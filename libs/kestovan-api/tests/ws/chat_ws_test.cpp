// The agent chat WebSocket over loopback: the upgrade's refusals and slots, the first
// frames, a streamed turn, and a connection that keeps answering while a turn runs.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "chat_kernel.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "support/async.hpp"
#include "ws/chat_commands.hpp"
#include "ws/ws_limits.hpp"
#include "ws_client.hpp"

namespace kestovan::api::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ChatWsTest : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<ChatKernel> kernel = std::make_shared<ChatKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;
  types::AgentId agent = kernel->add_agent("scout");

  void SetUp() override {
    RouterOptions o;
    o.rate_limit.burst = 1'000'000;
    server = std::make_unique<ApiServer>(kernel, std::move(o));
  }
  std::string ws_path(const types::AgentId& id) const { return "/api/agents/" + id.to_string() + "/ws"; }
  std::uint16_t port() const { return server->port(); }
};

std::vector<std::string> types_of(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    out.push_back(f["type"].get<std::string>() + (f.contains("state") ? ":" + f["state"].get<std::string>() : ""));
  return out;
}

TEST_F(ChatWsTest, UpgradeRefusalsAndSlots) {
  kernel->edit_config([](types::KernelConfig& c) { c.api_key = " k3y "; });
  EXPECT_EQ(WsClient(port(), "/api/agents/not-a-uuid/ws").status(), 401);  // the key is checked first
  EXPECT_EQ(WsClient(port(), ws_path(agent), {{"Authorization", "Bearer nope"}}).status(), 401);
  EXPECT_EQ(WsClient(port(), "/api/agents/not-a-uuid/ws?token=k3y").status(), 400);
  // A page of another site cannot open a socket, even with the key.
  EXPECT_EQ(WsClient(port(), ws_path(agent) + "?token=k3y", {{"Origin", "http://evil.example"}}).status(), 403);
  for (int i = 0; i < 7; ++i)  // refusals for unknown agents never use up the address's slots
    EXPECT_EQ(WsClient(port(), ws_path(types::AgentId::generate()) + "?token=k3y").status(), 404);

  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(std::make_unique<WsClient>(
        port(), ws_path(agent), std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer k3y"}}));
    ASSERT_EQ(open.back()->status(), 101);
    EXPECT_EQ(open.back()->read()["type"], "connected");
  }
  EXPECT_EQ(WsClient(port(), ws_path(agent) + "?token=k3y").status(), 429);
  open.front()->close();
  open.erase(open.begin());
  EXPECT_TRUE(eventually([&] { return WsClient(port(), ws_path(agent) + "?token=k3y").status() == 101; }));
}

TEST_F(ChatWsTest, FirstFramesEchoTheIdAsSentAndListTheAgents) {
  auto upper = agent.to_string();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WsClient ws(port(), "/api/agents/" + upper + "/ws");
  ASSERT_EQ(ws.status(), 101);
  EXPECT_EQ(ws.read(), (Json{{"type", "connected"}, {"agent_id", upper}}));
  auto list = ws.read();
  EXPECT_EQ(list["type"], "agents_updated");
  ASSERT_EQ(list["agents"].size(), 1u);
  EXPECT_EQ(list["agents"][0]["id"], agent.to_string());
  EXPECT_EQ(list["agents"][0]["state"], "Running");

  kernel->add_agent("second");
  auto next = ws.read();  // within the watcher's 5-second tick
  EXPECT_EQ(next["type"], "agents_updated");
  EXPECT_EQ(next["agents"].size(), 2u);
}

TEST_F(ChatWsTest, AMessageStreamsOneTurn) {
  kernel->script.events = {
      {0ms, llm::TextDelta{"Looking "}},
      {0ms, llm::TextDelta{"it up."}},
      {0ms, llm::ToolUseStart{"call_1", "web_search"}},
      {0ms, llm::ToolInputDelta{R"({"q":"x"})"}},
      {0ms, llm::ToolUseEnd{"call_1", "web_search", Json{{"q", "x"}}}},
      {0ms, llm::ContentComplete{types::StopReason::ToolUse, {100, 10, 0, 0}}},
      {0ms, llm::ToolExecutionResult{"call_1", "web_search", std::string(300, 'r'), false}},
      {150ms, llm::TextDelta{" Found it."}},
      {0ms, llm::ContentComplete{types::StopReason::EndTurn, {200, 5, 0, 0}}},
  };
  auto result = loop_result("Looking it up. Found it.", 300, 15, 2);
  result.cost_usd = 0.0125;
  kernel->script.result = result;
  WsClient ws(port(), ws_path(agent));
  ASSERT_EQ(ws.status(), 101);
  ws.send(Json{{"type", "command"}, {"command", "verbose"}, {"args", "on"}});
  EXPECT_EQ(ws.read_until("command_result").back()["message"], "Verbose level: **on**");
  ws.send(Json{{"type", "message"}, {"content", "  find x  "}});
  auto frames = ws.read_until("response");
  EXPECT_EQ(types_of(frames),
            (std::vector<std::string>{"typing:start", "text_delta", "typing:tool", "tool_start", "tool_input_delta",
                                      "tool_end", "tool_result", "text_delta", "typing:stop", "response"}));
  EXPECT_EQ(frames[1]["content"], "Looking it up.");
  EXPECT_EQ(frames[5]["input"], R"({"q":"x"})");
  EXPECT_EQ(frames[6]["result"].get<std::string>().size(), 200u);
  const auto& final = frames.back();
  EXPECT_EQ(final["content"], "Looking it up. Found it.");
  EXPECT_EQ(final["input_tokens"], 300);
  EXPECT_EQ(final["output_tokens"], 15);
  EXPECT_EQ(final["iterations"], 2);
  EXPECT_EQ(final["cost_usd"], 0.0125);
  EXPECT_EQ(final["turn_outcome"], "completed");
  EXPECT_EQ(kernel->recorded(), (std::vector<std::string>{"find x"}));
}

TEST_F(ChatWsTest, PingStopAndQueueAreAnsweredWhileATurnRuns) {
  kernel->script.events = {{0ms, llm::TextDelta{"working"}}};
  kernel->turns_to_hold = 1;
  kernel->script.result = loop_result("working", 1, 1);
  WsClient ws(port(), ws_path(agent));
  ASSERT_EQ(ws.status(), 101);
  ws.send(Json{{"content", "first"}});
  EXPECT_EQ(ws.read_until("text_delta").back()["content"], "working");
  ws.send(Json{{"content", "second"}});  // waits for the first turn
  ws.ping();
  ws.send(Json{{"type", "ping"}});
  EXPECT_EQ(ws.read_until("pong").back(), (Json{{"type", "pong"}}));
  ws.send(Json{{"type", "command"}, {"command", "queue"}});
  EXPECT_EQ(ws.read_until("command_result").back()["message"], "Agent is processing a request...");
  ws.send(Json{{"type", "command"}, {"command", "stop"}});
  auto stop = ws.read_until("command_result").back();
  EXPECT_EQ(stop, (Json{{"type", "command_result"}, {"command", "stop"}, {"message", "Run cancelled."}}));
  EXPECT_EQ(ws.read_until("response").back()["content"], "working");
  // Then the queued message runs as its own turn.
  EXPECT_EQ(ws.read_until("response").back()["type"], "response");
  EXPECT_EQ(kernel->recorded(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ChatWsTest, AnImageForAModelWithoutVisionGetsTheNoticeAndStillATurn) {
  // An upload as the upload route stores it: the file under its id, and its registry entry.
  auto dir = ensure_upload_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto file_id = types::AgentId::generate().to_string();
  std::ofstream(*dir / file_id) << "\x89PNG fake";
  upload_registry::insert(file_id, UploadMeta{"shot.png", "image/png", std::nullopt, std::nullopt});
  kernel->script.events = {{0ms, llm::TextDelta{"seen"}}};
  kernel->script.result = loop_result("seen", 1, 1);
  WsClient ws(port(), ws_path(agent));
  ASSERT_EQ(ws.status(), 101);
  ws.send(Json{{"content", "what is this"},
               {"attachments", {{{"file_id", file_id}, {"filename", "shot.png"}, {"content_type", "image/png"}}}}});
  auto frames = ws.read_until("response");
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "command_result");
  EXPECT_FALSE(frames[0].contains("command"));
  EXPECT_TRUE(frames[0]["message"].get<std::string>().starts_with("**Vision not supported**")) << frames[0];
  EXPECT_EQ(frames[1], (Json{{"state", "start"}, {"type", "typing"}}));
  EXPECT_EQ(frames.back()["content"], "seen");
  auto texts = kernel->recorded();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].starts_with("what is this")) << texts[0];
}

TEST_F(ChatWsTest, RefusedFramesAndFailedStartsKeepTheConnectionOpen) {
  kernel->start_error = "API error (429): rate limit exceeded, retry after 3s";
  WsClient ws(port(), ws_path(agent));
  ASSERT_EQ(ws.status(), 101);
  ws.send(std::string(65537, 'x'));
  EXPECT_EQ(ws.read_until("error").back()["content"], "Message too large (max 64KB)");
  ws.send(Json{{"type", "Ping"}});
  EXPECT_EQ(ws.read_until("error").back()["content"], "Unknown message type: Ping");
  ws.send(std::string("hello"));
  auto frames = ws.read_until("error");
  EXPECT_EQ(types_of(frames), (std::vector<std::string>{"typing:start", "typing:stop", "error"}));
  EXPECT_TRUE(frames.back()["content"].get<std::string>().starts_with("Rate limited.")) << frames.back();
}

// ---- messages still being received -----------------------------------------------------------

// Shortens the message time limit and narrows the shared budget for one test.
struct InboundRulesGuard {
  std::chrono::milliseconds limit = ws::message_time_limit();
  std::size_t capacity = ws::PartialFrameBudget::global().capacity();
  InboundRulesGuard(std::chrono::milliseconds l, std::size_t c) {
    ws::set_message_time_limit(l);
    ws::PartialFrameBudget::global().set_capacity(c);
  }
  ~InboundRulesGuard() {
    ws::set_message_time_limit(limit);
    ws::PartialFrameBudget::global().set_capacity(capacity);
  }
};

TEST_F(ChatWsTest, AMessageLeftUnfinishedClosesTheSocketAtItsTimeLimit) {
  InboundRulesGuard rules(400ms, ws::PartialFrameBudget::kDefaultCapacity);
  WsClient stalled(port(), ws_path(agent));
  WsClient steady(port(), ws_path(agent));
  ASSERT_EQ(stalled.status(), 101);
  ASSERT_EQ(steady.status(), 101);
  // The frame declares 1 MiB and stops after 20 KB.
  stalled.send_raw(text_frame_head(1 << 20) + masked_payload(std::string(20000, ' ')));
  EXPECT_TRUE(eventually([] { return ws::PartialFrameBudget::global().in_use() == 20000; }));
  EXPECT_TRUE(stalled.closed_by_server(10s));
  EXPECT_TRUE(eventually([] { return ws::PartialFrameBudget::global().in_use() == 0; }));
  // A frame sent in pieces that complete in time is read as one message.
  const std::string ping = R"({"type":"ping"})";
  const std::string head = text_frame_head(ping.size());
  steady.send_raw(head + masked_payload(ping.substr(0, 5)));
  EXPECT_TRUE(eventually([] { return ws::PartialFrameBudget::global().in_use() == 5; }));  // held as a partial
  steady.send_raw(masked_payload(ping.substr(5), 5));
  EXPECT_EQ(steady.read_until("pong").back()["type"], "pong");
}

TEST_F(ChatWsTest, UnfinishedMessagesShareOneBudgetAndAMessageWithoutRoomIsRefused) {
  InboundRulesGuard rules(60s, 50000);
  WsClient holder(port(), ws_path(agent));
  WsClient other(port(), ws_path(agent));
  ASSERT_EQ(holder.status(), 101);
  ASSERT_EQ(other.status(), 101);
  // 30 KB of a 40 KB ping frame (padded with spaces) stay in the budget...
  std::string padded = R"({"type":"ping"})";
  padded.resize(40000, ' ');
  holder.send_raw(text_frame_head(padded.size()) + masked_payload(padded.substr(0, 30000)));
  ASSERT_TRUE(eventually([] { return ws::PartialFrameBudget::global().in_use() == 30000; }));
  // ...so a whole 30 KB message of another socket finds no room: refused, socket kept open.
  std::string big = R"({"type":"ping"})";
  big.resize(30000, ' ');
  other.send(big);
  EXPECT_EQ(other.read_until("error").back()["content"],
            "Server busy: the message was not received, please send it again");
  EXPECT_LE(ws::PartialFrameBudget::global().in_use(), 50000u);
  other.send(Json{{"type", "ping"}});
  EXPECT_EQ(other.read_until("pong").back()["type"], "pong");
  // The held message completes and is answered; the budget is empty again.
  holder.send_raw(masked_payload(padded.substr(30000), 30000));
  EXPECT_EQ(holder.read_until("pong").back()["type"], "pong");
  EXPECT_EQ(ws::PartialFrameBudget::global().in_use(), 0u);
}

// ---- commands ---------------------------------------------------------------------------------

Json run_command(const AppStatePtr& state, const types::AgentId& id, std::string cmd, std::string args,
                 std::shared_ptr<ws::SharedVerbose> verbose) {
  boost::asio::io_context io;
  auto f = kestovan::test::spawn_future(io,
      ws::handle_command(state, id, std::move(cmd), std::move(args), std::move(verbose)));
  io.run();
  return f.get();
}

TEST_F(ChatWsTest, TheTwelveCommands) {
  auto verbose = std::make_shared<ws::SharedVerbose>(2);
  auto msg = [&](std::string cmd, std::string args = "") {
    auto reply = run_command(server->state(), agent, cmd, std::move(args), verbose);
    if (reply["type"] == "error") return "error: " + reply["content"].get<std::string>();
    EXPECT_EQ(reply["command"], cmd);
    return reply["message"].get<std::string>();
  };
  EXPECT_EQ(msg("new"), "Session reset. Chat history cleared.");
  EXPECT_EQ(msg("reset"), "Session reset. Chat history cleared.");
  EXPECT_EQ(msg("compact"), "Compacted 12 messages, kept 4.");
  EXPECT_EQ(msg("model"), "Current model: default (provider: default)");
  auto switched = run_command(server->state(), agent, "model", "gpt-4o", verbose);
  EXPECT_EQ(switched, (Json{{"type", "command_result"},
                            {"command", "model"},
                            {"message", "Model switched to: gpt-4o (provider: openai)"},
                            {"model", "gpt-4o"},
                            {"provider", "openai"}}));
  EXPECT_EQ(msg("stop"), "No active run to cancel.");
  EXPECT_EQ(msg("usage"), "Session usage: ~0 in / ~0 out (~0 total)");
  kernel->usage = {1200, 34, 0.5};
  EXPECT_EQ(msg("usage"), "Session usage: ~1200 in / ~34 out (~1234 total) | $0.5000");
  auto context = run_command(server->state(), agent, "context", "", verbose);
  EXPECT_EQ(context["context_pressure"], "low");
  EXPECT_EQ(context["message"], "Context: 10% used");
  EXPECT_EQ(msg("verbose"), "Verbose level: **off**");  // full -> off
  EXPECT_EQ(msg("verbose", "maybe"), "Verbose level: **on**");
  EXPECT_EQ(msg("verbose", "FULL"), "Verbose level: **full**");
  EXPECT_EQ(verbose->load(), 2);
  EXPECT_EQ(msg("queue"), "Agent is idle.");
  kernel->budget = {0.0, 0.0, 1.23456, 10.0, 5.0, 100.5};
  EXPECT_EQ(msg("budget"), "Hourly: $0.0000 / unlimited  |  Daily: $1.2346 / $10.00  |  Monthly: $5.0000 / $100.50");
  EXPECT_EQ(msg("peers"), "XWP network disabled.");
  kernel->edit_config([](types::KernelConfig& c) { c.network_enabled = true; });
  EXPECT_EQ(msg("peers"), "XWP peer node not started.");
  kernel->peer_lines = std::vector<PeerLine>{};
  EXPECT_EQ(msg("peers"), "No peers connected.");
  kernel->peer_lines = std::vector<PeerLine>{{"n1", "10.0.0.1:4200", true}, {"n2", "10.0.0.2:4200", false}};
  EXPECT_EQ(msg("peers"), "n1 \xe2\x80\x94 10.0.0.1:4200 (Connected)\nn2 \xe2\x80\x94 10.0.0.2:4200 (Disconnected)");
  EXPECT_EQ(msg("a2a"), "No external A2A agents discovered.");
  kernel->a2a = {{"https://a.example/card", "Alpha"}};
  EXPECT_EQ(msg("a2a"), "Alpha \xe2\x80\x94 https://a.example/card");
  EXPECT_EQ(msg("NEW"), "error: Unknown command: NEW");
  EXPECT_EQ(msg("/new"), "error: Unknown command: /new");
  EXPECT_EQ(msg(""), "error: Unknown command: ");

  kernel->failing_op_error = "Agent not found: x";
  EXPECT_EQ(msg("new"), "error: Reset failed: Agent not found: x");
  EXPECT_EQ(msg("compact"), "error: Compaction failed: Agent not found: x");
  EXPECT_EQ(msg("model", "m"), "error: Model switch failed: Agent not found: x");
  EXPECT_EQ(msg("usage"), "error: Usage query failed: Agent not found: x");
  EXPECT_EQ(msg("context"), "error: Context report failed: Agent not found: x");
  EXPECT_EQ(run_command(server->state(), types::AgentId::generate(), "model", "", verbose),
            (Json{{"type", "error"}, {"content", "Agent not found"}}));
}

}  // namespace
}  // namespace kestovan::api::test
