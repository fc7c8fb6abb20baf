#pragma once
// A whole-turn fixture for the agent loops: a real session database in a temp home, a scripted
// driver, a scripted tool runner standing in for the dispatcher, and a recording hook.

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <map>

#include "agent_loop/fakes.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop::turn_fixture {

using nlohmann::json;
using types::ContentBlock;
using types::Message;
using types::StopReason;
using CB = types::ContentBlockAlternatives;

inline llm::CompletionResponse text_reply(std::string text, std::uint64_t in = 10, std::uint64_t out = 5) {
  llm::CompletionResponse r;
  if (!text.empty()) r.content.emplace_back(CB::Text{std::move(text), std::nullopt});
  r.usage.input_tokens = in;
  r.usage.output_tokens = out;
  return r;
}

inline llm::CompletionResponse tool_reply(std::vector<types::ToolCall> calls) {
  llm::CompletionResponse r;
  for (const auto& c : calls) r.content.emplace_back(CB::ToolUse{c.id, c.name, c.input, std::nullopt});
  r.tool_calls = std::move(calls);
  r.stop_reason = StopReason::ToolUse;
  r.usage.input_tokens = 20;
  r.usage.output_tokens = 3;
  return r;
}

inline llm::CompletionResponse max_tokens_reply(std::string text) {
  auto r = text_reply(std::move(text));
  r.stop_reason = StopReason::MaxTokens;
  return r;
}

using fakes::TurnScriptDriver;

inline boost::asio::awaitable<void> wait_cancellable(boost::asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// The dispatcher stand-in. "web_fetch" calls finish only once `barrier` of them have
// started, so they complete only when run together; "hang" never finishes on its own.
class ScriptedTools : public ToolExecutor {
 public:
  std::size_t barrier = 0;
  std::vector<std::string> events;
  std::vector<ToolCallContext> contexts;
  std::chrono::milliseconds limit{60000};
  std::chrono::milliseconds read_delay{0};                 // how long each "file_read" takes
  std::function<void(const types::ToolCall&)> on_execute;  // called as each call starts
  std::map<std::string, std::string> outputs;              // a tool's output instead of "result of <id>"

  std::chrono::milliseconds tool_execution_timeout(std::string_view) const override { return limit; }

  boost::asio::awaitable<types::ToolResult> execute(const types::ToolCall& call,
                                                    const ToolCallContext& context) override {
    contexts.push_back(context);
    events.push_back("start " + call.id);
    if (on_execute) on_execute(call);
    auto ex = co_await boost::asio::this_coro::executor;
    if (call.name == "web_fetch" || call.name == "file_read") {
      if (call.name == "web_fetch") {
        boost::asio::steady_timer timer(ex, std::chrono::steady_clock::time_point::max());
        if (waiting_.size() + 1 >= barrier) {
          for (auto* t : waiting_) t->cancel();
        } else {
          waiting_.push_back(&timer);
          co_await wait_cancellable(timer);
        }
      } else {
        boost::asio::steady_timer timer(ex, read_delay);
        co_await wait_cancellable(timer);
      }
    } else if (call.name == "hang") {
      boost::asio::steady_timer timer(ex, std::chrono::steady_clock::time_point::max());
      co_await wait_cancellable(timer);
    } else {
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(0));
      co_await wait_cancellable(timer);
    }
    events.push_back("end " + call.id);
    if (call.name == "denied_tool")
      co_return types::ToolResult{call.id, "Tool 'x' requires human approval and was denied", true};
    if (auto it = outputs.find(call.name); it != outputs.end()) co_return types::ToolResult{call.id, it->second, false};
    co_return types::ToolResult{call.id, "result of " + call.id, false};
  }

 private:
  std::vector<boost::asio::steady_timer*> waiting_;
};

class RecordingHook : public context::HookHandler {
 public:
  std::vector<context::HookContext> seen;
  std::optional<std::string> veto;
  std::expected<void, std::string> on_event(const context::HookContext& c) override {
    seen.push_back(c);
    if (veto && c.event == types::HookEvent::BeforeToolCall) return std::unexpected(*veto);
    return {};
  }
};

class AgentLoopTest : public ::testing::Test {
 protected:
  AgentLoopTest() {
    registry.add(types::HookEvent::AgentLoopEnd, hook);
    registry.add(types::HookEvent::BeforeToolCall, hook);
    registry.add(types::HookEvent::AfterToolCall, hook);
  }
  void SetUp() override {
    types::MemoryConfig config;
    config.max_connections = 2;
    auto m = memory::MemorySubstrate::open(home.data_home() / ("duskwell-" + std::to_string(db_count++) + ".db"),
                                           config, 0.1f);
    ASSERT_TRUE(m) << m.error();
    memory = *m;
    auto s = memory->sessions().create_session(types::AgentId::generate());
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
    manifest.name = "tester";
    manifest.model.provider = "openai";
    manifest.model.model = "fake-model";
    manifest.model.system_prompt = "You are a test agent.";
    manifest.metadata["kernel_expanded_system_prompt_v1"] = true;
    tools_defs = {{"file_read", "read", json{{"type", "object"}, {"required", json::array({"path"})}}},
                  {"web_fetch", "read", json::object()},
                  {"file_write", "write", json::object()},
                  {"hang", "hangs", json::object()},
                  {"denied_tool", "denied", json::object()}};
    limits.max_iterations = 10;
    limits.max_continuations = 3;
  }

  AgentLoopInputs inputs(std::string user = "hello") {
    AgentLoopInputs in;
    in.manifest = &manifest;
    in.user_message = std::move(user);
    in.session = &session;
    in.memory = memory.get();
    in.driver = driver;
    in.available_tools = tools_defs;
    in.tools = &tools;
    in.hooks = &registry;
    in.runtime_limits = limits;
    in.on_phase = std::make_shared<const std::function<void(const LoopPhase&)>>(
        [this](const LoopPhase& p) { phases.push_back(p); });
    return in;
  }

  AgentLoopReturn run(AgentLoopInputs in) { return test::run(run_agent_loop(std::move(in))); }

  std::vector<Message> reloaded() {
    auto loaded = memory->sessions().get_session(session.id);
    EXPECT_TRUE(loaded && *loaded);
    return (loaded && *loaded) ? (*loaded)->messages : std::vector<Message>{};
  }

  // A real fault on the real file: every write of a session row is refused.
  void break_session_saves() {
    auto conn = memory->pool()->acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->exec(
        "CREATE TRIGGER no_insert BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
        "CREATE TRIGGER no_update BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    ASSERT_TRUE(r);
  }

  std::vector<json> loop_end_hooks() const {
    std::vector<json> out;
    for (const auto& c : hook->seen)
      if (c.event == types::HookEvent::AgentLoopEnd) out.push_back(c.data);
    return out;
  }

  test::TempHome home;
  int db_count = 0;
  std::shared_ptr<memory::MemorySubstrate> memory;
  memory::Session session;
  types::AgentManifest manifest;
  std::vector<types::ToolDefinition> tools_defs;
  types::EffectiveRuntimeLimits limits;
  std::shared_ptr<TurnScriptDriver> driver = std::make_shared<TurnScriptDriver>();
  ScriptedTools tools;
  context::HookRegistry registry;
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  std::vector<LoopPhase> phases;
};

inline std::string text_of(const Message& m) { return m.content.text_content(); }

inline const CB::ToolResult* result_block(const Message& m, std::size_t i) {
  const auto* blocks = m.content.blocks();
  if (!blocks || i >= blocks->size()) return nullptr;
  return std::get_if<CB::ToolResult>(&(*blocks)[i].value);
}

}  // namespace kestovan::runtime::agent_loop::turn_fixture
