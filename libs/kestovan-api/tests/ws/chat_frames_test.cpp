#include "ws/chat_frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kestovan/base/utf8.hpp"

namespace kestovan::api::ws {
namespace {

namespace llm = runtime::llm;
using namespace std::chrono_literals;

TEST(ClientFrames, DispatchByType) {
  EXPECT_TRUE(std::holds_alternative<PingFrame>(parse_client_frame(R"({"type":"ping","x":1})")));

  auto cmd = parse_client_frame(R"({"type":"command","command":"model","args":" gpt "})");
  ASSERT_TRUE(std::holds_alternative<CommandFrame>(cmd));
  EXPECT_EQ(std::get<CommandFrame>(cmd).command, "model");
  EXPECT_EQ(std::get<CommandFrame>(cmd).args, " gpt ");
  auto bare = parse_client_frame(R"({"type":"command","command":7})");
  EXPECT_EQ(std::get<CommandFrame>(bare).command, "");

  // (frame, error content)
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"type":"Ping"})", "Unknown message type: Ping"},
      {R"({"type":"stop"})", "Unknown message type: stop"},
      {"42", "Missing or empty 'content' field"},
      {R"("text")", "Missing or empty 'content' field"},
      {R"({"type":"message","content":"   "})", "Missing or empty 'content' field"},
      {R"({"content":5})", "Missing or empty 'content' field"},
      {"{\"content\":\"\\u0001\\u0002\"}", "Message content is empty after sanitization"},
  };
  for (const auto& [text, error] : refused) {
    auto f = parse_client_frame(text);
    ASSERT_TRUE(std::holds_alternative<RejectedFrame>(f)) << text;
    EXPECT_EQ(std::get<RejectedFrame>(f).error, error) << text;
  }
}

TEST(ClientFrames, MessagesAttachmentsAndVoiceFlag) {
  auto plain = parse_client_frame("hello there, not json");
  ASSERT_TRUE(std::holds_alternative<MessageFrame>(plain));
  EXPECT_EQ(std::get<MessageFrame>(plain).content, "hello there, not json");

  auto typed = parse_client_frame(
      R"({"content":" hi ","voice_reply":"yes","attachments":[5,{"file_id":"a","filename":"x.png"},{"filename":"n"},{"file_id":"b","content_type":3}]})");
  ASSERT_TRUE(std::holds_alternative<MessageFrame>(typed));
  const auto& m = std::get<MessageFrame>(typed);
  EXPECT_EQ(m.content, "hi");
  EXPECT_FALSE(m.voice_reply);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].file_id, "a");
  EXPECT_EQ(m.attachments[0].filename, "x.png");
  EXPECT_EQ(m.attachments[0].content_type, "");
  auto voiced = parse_client_frame(R"({"content":"x","voice_reply":true,"attachments":{}})");
  EXPECT_TRUE(std::get<MessageFrame>(voiced).voice_reply);
}

TEST(StreamEventMapping, ByVerboseLevel) {
  std::string long_result(300, 'r');
  llm::StreamEvent ok_result = llm::ToolExecutionResult{"c1", "web_search", long_result, false};
  llm::StreamEvent bad_result = llm::ToolExecutionResult{"c1", "shell", std::string(2000, 'e'), true};
  llm::StreamEvent end = llm::ToolUseEnd{"c1", "web_search", Json{{"q", std::string(800, 'q')}}};

  auto off = map_stream_event(ok_result, VerboseLevel::Off);
  EXPECT_EQ(off->dump(), R"({"id":"c1","is_error":false,"tool":"web_search","type":"tool_result"})");
  EXPECT_EQ((*map_stream_event(bad_result, VerboseLevel::Off))["result"].get<std::string>().size(), 1024u);
  EXPECT_EQ((*map_stream_event(ok_result, VerboseLevel::On))["result"].get<std::string>().size(), 200u);
  EXPECT_EQ((*map_stream_event(ok_result, VerboseLevel::Full))["result"], long_result);

  EXPECT_FALSE(map_stream_event(end, VerboseLevel::Off));
  auto on = *map_stream_event(end, VerboseLevel::On);
  EXPECT_EQ(on["type"], "tool_end");
  EXPECT_EQ(on["input"].get<std::string>(), std::string(R"({"q":")") + std::string(94, 'q'));
  EXPECT_EQ((*map_stream_event(end, VerboseLevel::Full))["input"].get<std::string>().size(), 500u);

  for (auto level : {VerboseLevel::Off, VerboseLevel::On, VerboseLevel::Full}) {
    EXPECT_EQ(map_stream_event(llm::ToolUseStart{"c2", "x"}, level)->dump(),
              R"({"id":"c2","tool":"x","type":"tool_start"})");
    EXPECT_FALSE(map_stream_event(llm::ToolInputDelta{""}, level));
    EXPECT_EQ(map_stream_event(llm::ToolInputDelta{"{\"a"}, level)->dump(),
              R"({"delta":"{\"a","type":"tool_input_delta"})");
    EXPECT_EQ(map_stream_event(llm::PhaseChange{"thinking", std::nullopt}, level)->dump(),
              R"({"detail":null,"phase":"thinking","type":"phase"})");
    EXPECT_FALSE(map_stream_event(llm::TextDelta{"t"}, level));
    EXPECT_FALSE(map_stream_event(llm::ContentComplete{}, level));
    auto canvas = map_stream_event(llm::ToolUseEnd{"c3", "canvas_present", Json{{"html", "<b>"}}}, level);
    EXPECT_EQ((*canvas)["type"], "canvas");
    EXPECT_EQ((*canvas)["title"], "Canvas");
    EXPECT_EQ((*canvas)["html"], "<b>");
    auto again = map_stream_event(llm::ToolUseEnd{"c4", "canvas_present", Json::array()}, level);
    EXPECT_EQ((*again)["html"], "");
    EXPECT_NE((*again)["canvas_id"], (*canvas)["canvas_id"]);
  }
  // Only the exact name presents a canvas.
  EXPECT_FALSE(map_stream_event(llm::ToolUseEnd{"c5", "Canvas_Present", Json::object()}, VerboseLevel::Off));
}

TEST(StreamEventMapping, CutsCountCharactersNotBytes) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  auto f = *map_stream_event(llm::ToolExecutionResult{"c", "t", accents, false}, VerboseLevel::On);
  EXPECT_EQ(base::utf8::char_count(f["result"].get<std::string>()), 200u);
  EXPECT_TRUE(base::utf8::is_valid(f["result"].get<std::string>()));
}

std::vector<std::string> types_of(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f["type"].get<std::string>());
  return out;
}

TEST(TurnRelay, BatchesTextUntilSizeDeadlineOrAnotherFrame) {
  TurnRelay relay;
  auto t0 = TurnRelay::Clock::now();
  EXPECT_TRUE(relay.on_event(llm::TextDelta{std::string(150, 'a')}, VerboseLevel::Full, t0).empty());
  ASSERT_TRUE(relay.deadline());
  EXPECT_EQ(*relay.deadline(), t0 + 100ms);
  // A later fragment does not move the deadline.
  EXPECT_TRUE(relay.on_event(llm::TextDelta{"b"}, VerboseLevel::Full, t0 + 50ms).empty());
  EXPECT_EQ(*relay.deadline(), t0 + 100ms);
  auto due = relay.on_deadline();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["content"].get<std::string>().size(), 151u);
  EXPECT_FALSE(relay.deadline());

  auto big = relay.on_event(llm::TextDelta{std::string(250, 'c')}, VerboseLevel::Full, t0 + 1s);
  ASSERT_EQ(types_of(big), (std::vector<std::string>{"text_delta"}));

  relay.on_event(llm::TextDelta{"before tool"}, VerboseLevel::Full, t0 + 2s);
  auto tool = relay.on_event(llm::ToolUseStart{"c1", "web_search"}, VerboseLevel::Full, t0 + 2s);
  EXPECT_EQ(types_of(tool), (std::vector<std::string>{"text_delta", "typing", "tool_start"}));
  EXPECT_EQ(tool[1].dump(), R"({"state":"tool","tool":"web_search","type":"typing"})");

  relay.on_event(llm::ContentComplete{types::StopReason::ToolUse, {10, 2, 1, 1}}, VerboseLevel::Full, t0);
  relay.on_event(llm::ContentComplete{types::StopReason::EndTurn, {5, 3, 0, 0}}, VerboseLevel::Full, t0);
  relay.on_event(llm::TextDelta{"tail"}, VerboseLevel::Full, t0 + 3s);
  auto last = relay.finish();
  EXPECT_EQ(last.at(0)["content"], "tail");
  EXPECT_TRUE(relay.finish().empty());
  EXPECT_EQ(relay.usage().input_tokens, 15u);
  EXPECT_EQ(relay.usage().output_tokens, 5u);
  EXPECT_EQ(relay.reply(), std::string(150, 'a') + "b" + std::string(250, 'c') + "before tooltail");
}

TEST(FinalFrame, ResponseSilentAndPlaceholders) {
  FinalFrameInput in;
  in.reply = "<think>hm</think>Hello!";
  in.usage = {120, 4, 0, 0};
  in.turn_wall_ms = 42;
  in.iterations = 2;
  in.cost_usd = 0.25;
  auto out = build_final_frame(in);
  EXPECT_FALSE(out.silent);
  EXPECT_EQ(out.frame.dump(),
            R"({"content":"Hello!","context_pressure":"low","cost_usd":0.25,"input_tokens":120,"iterations":2,)"
            R"("output_tokens":4,"turn_outcome":"completed","turn_wall_ms":42,"type":"response"})");

  in.iterations.reset();
  in.cost_usd.reset();
  in.reply = "NO_REPLY";
  auto silent = build_final_frame(in);
  EXPECT_TRUE(silent.silent);
  EXPECT_EQ(
      silent.frame.dump(),
      R"({"input_tokens":120,"output_tokens":4,"turn_outcome":"user_silent","turn_wall_ms":42,"type":"silent_complete"})");

  in.reply = "<think>only thinking</think>";
  auto counted = build_final_frame(in);
  EXPECT_EQ(counted.content, "[The agent completed processing but returned no text response. (120 in / 4 out)]");
  EXPECT_TRUE(counted.frame["iterations"].is_null());
  EXPECT_TRUE(counted.frame["cost_usd"].is_null());
  in.usage = {};
  EXPECT_TRUE(build_final_frame(in).content.starts_with("[No assistant text (0 tokens)."));
}

TEST(FinalFrame, StatisticsAndContextPressure) {
  const std::vector<std::pair<std::uint64_t, std::string>> pressure = {
      {0, "low"},           {100000, "low"},      {100001, "medium"},  {140001, "high"},
      {170001, "critical"}, {200000, "critical"}, {900000, "critical"}};
  for (const auto& [tokens, want] : pressure) EXPECT_EQ(context_pressure(tokens), want) << tokens;

  FinalFrameInput in;
  in.reply = "ok";
  in.stats = TurnStatistics::from_record(Json{{"compression_savings_pct", 0},
                                              {"compression_semantic_score", "n/a"},
                                              {"adaptive_confidence", 0.5},
                                              {"adaptive_eco_reason_codes", {"a", "b"}},
                                              {"compressed_input", "short"}});
  in.skill_draft_path = "/tmp/draft.md";
  auto f = build_final_frame(in).frame;
  EXPECT_FALSE(f.contains("compression_savings_pct"));
  EXPECT_TRUE(f["compression_semantic_score"].is_null());
  EXPECT_EQ(f["adaptive_confidence"], 0.5);
  EXPECT_EQ(f["adaptive_eco_reason_codes"], Json({"a", "b"}));
  EXPECT_EQ(f["compressed_input"], "short");
  EXPECT_EQ(f["skill_draft_path"], "/tmp/draft.md");
  EXPECT_FALSE(f.contains("eco_counterfactual"));
  in.stats = TurnStatistics::from_record(Json{{"compression_savings_pct", 37}});
  EXPECT_EQ(build_final_frame(in).frame["compression_savings_pct"], 37);
}

TEST(AgentList, FingerprintFollowsTheListedFields) {
  types::AgentManifest m;
  m.name = "scout";
  auto e = types::AgentEntry::spawned(types::AgentId::generate(), "scout", m, types::SessionId::generate(),
                                      std::nullopt, base::Timestamp::now());
  auto list = agent_list_entries({e});
  EXPECT_EQ(list[0]["state"], "Running");
  EXPECT_EQ(list[0]["model_provider"], "default");
  auto fp = agent_list_fingerprint(list);
  EXPECT_EQ(fp, agent_list_fingerprint(agent_list_entries({e})));
  e.last_active = base::Timestamp::now();
  EXPECT_EQ(fp, agent_list_fingerprint(agent_list_entries({e})));  // not a listed field
  e.state = types::AgentState::Suspended;
  EXPECT_NE(fp, agent_list_fingerprint(agent_list_entries({e})));
  // SipHash-1-3 reference value for the empty input with zero keys.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
}

}  // namespace
}  // namespace kestovan::api::ws
