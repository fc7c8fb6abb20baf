// The message list a turn sends to the model, read where the provider reads it: in the request
// bodies that real drivers send to the fake provider, checked as a strict provider would check
// them. Both loops and two wire formats run the same turns.

#include <gtest/gtest.h>

#include <set>

#include "agent_loop/turn_fixture.hpp"
#include "kestovan/runtime/agent_loop/streaming_loop.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/values.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using namespace turn_fixture;
using test::WireFormat;

// What a strict provider refuses in a request body, one line per fault. OpenAI-compatible: a
// "tool" message answers a call of the assistant message that opens its run of tool messages,
// and each such call has its answer. Anthropic: the user message right after an assistant
// message with tool_use blocks opens with one tool_result for each, and a tool_result answers
// a tool_use of the message right before it.
std::vector<std::string> strict_pairing_faults(WireFormat format, const json& body) {
  std::vector<std::string> faults;
  const json& msgs = body.at("messages");
  if (format == WireFormat::OpenAI) {
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      const json& m = msgs[i];
      if (m.value("role", "") == "tool") {
        faults.push_back("tool message " + m.value("tool_call_id", "") + " answers no call");
        continue;
      }
      if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
      std::set<std::string> open;
      for (const auto& c : m["tool_calls"]) open.insert(c.value("id", ""));
      for (; i + 1 < msgs.size() && msgs[i + 1].value("role", "") == "tool"; ++i) {
        const std::string id = msgs[i + 1].value("tool_call_id", "");
        if (open.erase(id) == 0) faults.push_back("tool message " + id + " answers no call");
      }
      for (const auto& id : open) faults.push_back("call " + id + " has no result");
    }
    return faults;
  }
  auto blocks_of = [](const json& m, const char* type) {
    std::vector<std::string> ids;
    if (!m.at("content").is_array()) return ids;
    for (const auto& b : m["content"])
      if (b.value("type", "") == type)
        ids.push_back(b.value(type == std::string("tool_use") ? "id" : "tool_use_id", ""));
    return ids;
  };
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const json& m = msgs[i];
    const auto results = blocks_of(m, "tool_result");
    if (!results.empty()) {
      const auto calls = i > 0 ? blocks_of(msgs[i - 1], "tool_use") : std::vector<std::string>{};
      for (const auto& id : results)
        if (std::find(calls.begin(), calls.end(), id) == calls.end())
          faults.push_back("tool_result " + id + " answers no call");
      bool text_seen = false;
      for (const auto& b : m["content"]) {
        if (b.value("type", "") != "tool_result")
          text_seen = true;
        else if (text_seen)
          faults.push_back("tool_result after other content");
      }
    }
    const auto calls = blocks_of(m, "tool_use");
    if (calls.empty()) continue;
    const auto answered = i + 1 < msgs.size() ? blocks_of(msgs[i + 1], "tool_result") : std::vector<std::string>{};
    for (const auto& id : calls)
      if (std::find(answered.begin(), answered.end(), id) == answered.end())
        faults.push_back("call " + id + " has no result");
  }
  return faults;
}

// The texts of the user-role messages of a request body, in order.
std::vector<std::string> wire_user_texts(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages")) {
    if (m.value("role", "") != "user") continue;
    const json& c = m.at("content");
    if (c.is_string()) {
      out.push_back(c.get<std::string>());
      continue;
    }
    std::string joined;
    for (const auto& b : c)
      if (b.value("type", "") == "text") joined += b.value("text", "");
    out.push_back(joined);
  }
  return out;
}

// The content of the result for `id` in a request body.
std::optional<std::string> wire_result_for(WireFormat format, const json& body, const std::string& id) {
  for (const auto& m : body.at("messages")) {
    if (format == WireFormat::OpenAI) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m.value("content", "");
      continue;
    }
    if (!m.at("content").is_array()) continue;
    for (const auto& b : m["content"])
      if (b.value("type", "") == "tool_result" && b.value("tool_use_id", "") == id) return b.value("content", "");
  }
  return std::nullopt;
}

struct WireLoop {
  std::string name;
  WireFormat format;
  bool streaming;
};

const std::vector<WireLoop> kWireLoops = {{"openai", WireFormat::OpenAI, false},
                                          {"openai streamed", WireFormat::OpenAI, true},
                                          {"anthropic", WireFormat::Anthropic, false},
                                          {"anthropic streamed", WireFormat::Anthropic, true}};

class MessageListTest : public AgentLoopTest {
 protected:
  llm::LlmDriverPtr wire_driver(const test::FakeProvider& fake, WireFormat format) {
    drivers::DriverConfig c;
    if (format == WireFormat::OpenAI) {
      c.provider = "openai";
      c.api_key = "sk-test";
      c.base_url = fake.openai_base_url();
    } else {
      c.provider = "anthropic";
      c.api_key = "sk-ant-test";
      c.base_url = fake.base_url();
    }
    return *drivers::create_driver(c);
  }

  // One turn through the loop; a streamed turn's tool results as "id|text", in order.
  AgentLoopReturn run_turn(AgentLoopInputs in, bool streaming) {
    streamed_results.clear();
    if (!streaming) return run(std::move(in));
    auto [tx, rx] = llm::make_stream_channel(1024);
    auto r = test::run(run_agent_loop_streaming(std::move(in), std::move(tx)));
    while (auto e = rx.try_receive())
      if (const auto* res = std::get_if<llm::ToolExecutionResult>(&*e))
        streamed_results.push_back(res->id + "|" + res->result);
    return r;
  }

  std::vector<std::string> streamed_results;
};

// A redirect reaches the model as a user message, and the replies it prunes take their tool
// results with them, so the next request pairs every result with its call.
TEST_F(MessageListTest, RedirectReachesTheModelAndItsPruneLeavesEveryResultWithItsCall) {
  const std::string directive =
      "[REDIRECT] STOP your current plan immediately. Do not continue previous steps. New directive from user: ";
  for (const auto& c : kWireLoops) {
    SCOPED_TRACE(c.name);
    SetUp();
    test::FakeProvider fake;
    fake.push(test::FakeReply::tool_call("file_write", json{{"path", "x"}}, "call_1"));
    fake.push(test::FakeReply::text("Going right."));
    auto [tx, rx] = base::make_channel<std::string>(kRedirectChannelCapacity);
    ASSERT_TRUE(tx.try_send("go left"));
    ASSERT_TRUE(tx.try_send("go right"));
    auto in = inputs("walk");
    in.driver = wire_driver(fake, c.format);
    in.redirect_rx = std::move(rx);
    auto r = run_turn(std::move(in), c.streaming);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response, "Going right.");
    ASSERT_EQ(fake.model_calls().size(), 2u);

    // The first redirect, with nothing to prune, follows the user's message.
    EXPECT_EQ(wire_user_texts(fake.body(0)), (std::vector<std::string>{"walk", directive + "go left"}));
    // The second prunes the tool-use reply; its result goes too.
    const json second = fake.body(1);
    EXPECT_EQ(strict_pairing_faults(c.format, second), std::vector<std::string>{}) << second.dump();
    const auto texts = wire_user_texts(second);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), directive + "go right");
    EXPECT_FALSE(wire_result_for(c.format, second, "call_1"));
    // The stored session keeps the whole round and no redirect.
    const auto stored = reloaded();
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(result_block(stored[2], 0)->tool_use_id, "call_1");
    for (const auto& m : stored) EXPECT_EQ(text_of(m).find("[REDIRECT]"), std::string::npos);
  }
}

// A redirect that prunes only the newest of several replies keeps the older rounds whole.
TEST_F(MessageListTest, RedirectPruneOfSomeRepliesKeepsTheOlderRoundsPaired) {
  test::FakeProvider fake;
  for (int i = 0; i < 10; ++i)
    fake.push(test::FakeReply::tool_call("file_write", json{{"n", i}}, "call_" + std::to_string(i)));
  fake.push(test::FakeReply::text("Stopped."));
  limits.max_iterations = 20;
  auto channel = base::make_channel<std::string>(kRedirectChannelCapacity);
  auto in = inputs("count");
  in.driver = wire_driver(fake, WireFormat::OpenAI);
  in.redirect_rx = std::move(channel.second);
  // The redirect arrives while the tenth round runs: 8 of the 10 replies go, 2 stay.
  const base::ChannelSender<std::string>& tx = channel.first;
  tools.on_execute = [&tx](const types::ToolCall& call) {
    if (call.id == "call_9") (void)tx.try_send("stop counting");
  };
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(fake.model_calls().size(), 11u);
  const json last = fake.body(10);
  EXPECT_EQ(strict_pairing_faults(WireFormat::OpenAI, last), std::vector<std::string>{}) << last.dump();
  EXPECT_EQ(wire_result_for(WireFormat::OpenAI, last, "call_1"), "result of call_1");
  EXPECT_FALSE(wire_result_for(WireFormat::OpenAI, last, "call_2"));
}

// Identical read-only calls run once; each repeat answers with a copy of that result, so the
// stored reply has a result for every call and the next request is one a strict provider takes.
TEST_F(MessageListTest, RepeatedReadOnlyCallsEachGetTheResultOfTheOneThatRan) {
  for (const auto& c : kWireLoops) {
    SCOPED_TRACE(c.name);
    SetUp();
    tools.events.clear();
    test::FakeProvider fake;
    test::FakeAnswer answer;
    answer.tool_calls = {{"call_a", "file_read", json{{"path", "a.txt"}}},
                         {"call_w", "file_write", json{{"path", "b.txt"}}},
                         {"call_b", "file_read", json{{"path", "a.txt"}}},
                         {"call_c", "file_read", json{{"path", "c.txt"}}},
                         {"call_d", "file_read", json{{"path", "a.txt"}}}};
    fake.push(test::FakeReply::with(answer));
    fake.push(test::FakeReply::text("Read them."));
    auto in = inputs("read a and c");
    in.driver = wire_driver(fake, c.format);
    auto r = run_turn(std::move(in), c.streaming);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(tools.events, (std::vector<std::string>{"start call_a", "end call_a", "start call_w", "end call_w",
                                                      "start call_c", "end call_c"}));

    const json second = fake.body(1);
    EXPECT_EQ(strict_pairing_faults(c.format, second), std::vector<std::string>{}) << second.dump();
    EXPECT_EQ(wire_result_for(c.format, second, "call_b"), "result of call_a");
    EXPECT_EQ(wire_result_for(c.format, second, "call_d"), "result of call_a");

    const auto stored = reloaded();
    ASSERT_EQ(stored.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"call_a", "result of call_a"},
                                                                       {"call_w", "result of call_w"},
                                                                       {"call_b", "result of call_a"},
                                                                       {"call_c", "result of call_c"},
                                                                       {"call_d", "result of call_a"}};
    ASSERT_EQ(stored[2].content.blocks()->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto* b = result_block(stored[2], i);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->tool_use_id, expected[i].first);
      EXPECT_EQ(b->tool_name, i == 1 ? "file_write" : "file_read");
      EXPECT_EQ(b->content, expected[i].second);
    }
    if (c.streaming) {
      EXPECT_EQ(streamed_results, (std::vector<std::string>{"call_a|result of call_a", "call_w|result of call_w",
                                                            "call_c|result of call_c", "call_b|result of call_a",
                                                            "call_d|result of call_a"}));
    }
  }
}

// A refused call's repeat carries the same refusal.
TEST_F(MessageListTest, RepeatOfARefusedCallCarriesTheRefusal) {
  test::FakeProvider fake;
  test::FakeAnswer answer;
  answer.tool_calls = {{"call_a", "file_read", json::object()}, {"call_b", "file_read", json::object()}};
  fake.push(test::FakeReply::with(answer));
  fake.push(test::FakeReply::text("No path."));
  auto in = inputs("read");
  in.driver = wire_driver(fake, WireFormat::Anthropic);
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(tools.events.empty());
  const auto stored = reloaded();
  const auto* first = result_block(stored[2], 0);
  const auto* repeat = result_block(stored[2], 1);
  ASSERT_TRUE(first && repeat);
  EXPECT_TRUE(repeat->is_error);
  EXPECT_EQ(repeat->tool_use_id, "call_b");
  EXPECT_EQ(repeat->content, first->content);
  EXPECT_EQ(strict_pairing_faults(WireFormat::Anthropic, fake.body(1)), std::vector<std::string>{});
}

// The editor's one-shot context goes in front of the user's message of the request, once, and
// only when switched on; the stored session never holds it.
TEST_F(MessageListTest, EditorBridgeContextReachesTheFirstRequestWhenSwitchedOn) {
  const json payload = {{"uri", "file:///src/main.rs"}, {"selection", "fn main() {}"}};
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    SetUp();
    const std::string key = "kestovan:editor_bridge:" + session.agent_id.to_string();
    test::EnvGuard bridge("KESTOVAN_EDITOR_BRIDGE_INJECT", on ? std::optional<std::string>("on") : std::nullopt);
    test::EnvGuard age("KESTOVAN_EDITOR_BRIDGE_MAX_AGE_SEC", std::nullopt);
    auto kernel = std::make_shared<fakes::FakeKernel>();
    kernel->kv[key] = payload;
    test::FakeProvider fake;
    fake.push(test::FakeReply::tool_call("file_write", json{{"path", "x"}}, "call_1"));
    fake.push(test::FakeReply::text("Fixed."));
    auto in = inputs("fix it");
    in.driver = wire_driver(fake, WireFormat::OpenAI);
    in.kernel = kernel;
    auto r = run(std::move(in));
    ASSERT_TRUE(r) << r.error();
    const std::string with_context =
        "[Editor bridge \u2014 one-shot context from external IDE]\nActive URI: file:///src/main.rs\nSelection:\nfn "
        "main() {}\n\nfix it";
    const auto first = wire_user_texts(fake.body(0));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), on ? with_context : "fix it");
    EXPECT_EQ(kernel->kv[key], on ? json::object() : payload);
    // Later requests of the turn keep the same list; the session keeps the user's own words.
    EXPECT_EQ(wire_user_texts(fake.body(1)).front(), first.back());
    EXPECT_EQ(text_of(reloaded().front()), "fix it");
  }
}

// Build errors a shell command printed come back to the model as a short list after the round's
// results, when switched on.
TEST_F(MessageListTest, BuildDiagnosticsFollowTheRoundsResultsWhenSwitchedOn) {
  tools.outputs["shell_exec"] =
      "   Compiling demo v0.1.0\nerror[E0425]: cannot find value `x` in this scope\n --> src/main.rs:2:5\n  |\n2 |     "
      "x\n  |     ^ not found\n";
  const std::string block =
      "[Structured build diagnostics \u2014 cargo/rustc]\n- src/main.rs:2: cannot find value `x` in "
      "this scope\n";
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    SetUp();
    test::EnvGuard cargo("KESTOVAN_ATTACH_CARGO_DIAGNOSTICS", on ? std::optional<std::string>("1") : std::nullopt);
    test::FakeProvider fake;
    fake.push(test::FakeReply::tool_call("shell_exec", json{{"command", "cargo build"}}, "call_1"));
    fake.push(test::FakeReply::text("It fails on x."));
    auto in = inputs("build it");
    in.driver = wire_driver(fake, WireFormat::Anthropic);
    auto r = run(std::move(in));
    ASSERT_TRUE(r) << r.error();
    const json second = fake.body(1);
    EXPECT_EQ(strict_pairing_faults(WireFormat::Anthropic, second), std::vector<std::string>{});
    const json& results = second["messages"].back();
    ASSERT_EQ(results["role"], "user");
    std::vector<std::string> texts;
    for (const auto& b : results["content"])
      if (b["type"] == "text") texts.push_back(b["text"].get<std::string>());
    EXPECT_EQ(texts, on ? std::vector<std::string>{block} : std::vector<std::string>{});
  }
}

// Switched on where no engine was built in, the turn says once what is missing, asks no one
// to approve it, and answers through the ordinary loop.
TEST_F(MessageListTest, PlixEngineSwitchedOnWithoutAnEngineSaysWhatIsMissingOnce) {
  test::EnvGuard kill{"KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE", std::nullopt};
  test::EnvGuard env{"PLIX_RUNTIME_ENGINE", std::nullopt};
  struct Case {
    bool switched_on;
    bool graph_memory;
    bool streaming;
    std::string line;  // empty: no line of the engine at all
  };
  const std::vector<Case> cases = {
      {true, true, false,
       "warning plix-runtime-engine: not available in this build; continuing with Duskwell loop agent=tester"},
      {true, false, false,
       "warning plix-runtime-engine: not available in this build and graph memory unavailable; continuing with "
       "Duskwell loop agent=tester"},
      {true, false, true,
       "warning plix-runtime-engine: not available in this build and graph memory unavailable; continuing with "
       "Duskwell loop (streaming) agent=tester"},
      {false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.switched_on << c.graph_memory << c.streaming);
    SetUp();
    manifest.plix_runtime_engine = c.switched_on;
    auto kernel = std::make_shared<fakes::FakeKernel>();
    kernel->approval_required = true;
    fakes::FakeGraphOpener opener;
    opener.writer = std::make_shared<fakes::FakeGraphWriter>();
    session.one_time_tool_grants->grants.push_back({"shell_exec", "c9", base::Timestamp::now(), false, false});
    driver->script = {text_reply("done")};
    auto in = inputs("summarise my notes");
    in.kernel = kernel;
    if (c.graph_memory) in.graph_memory = &opener;
    test::LogCapture logs("runtime");
    auto r = run_turn(std::move(in), c.streaming);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response, "done");
    EXPECT_FALSE(r->plix_runtime_telemetry);
    std::vector<std::string> engine_lines;
    for (const auto& l : logs.lines())
      if (l.find("plix-runtime-engine") != std::string::npos) engine_lines.push_back(l);
    EXPECT_EQ(engine_lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_TRUE(kernel->approvals().empty());
    EXPECT_TRUE(session.one_time_tool_grants->grants.empty());
  }
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
