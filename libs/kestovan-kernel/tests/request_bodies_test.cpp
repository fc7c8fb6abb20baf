// The bytes of every model request a one-tool turn sends, compared with bodies recorded in
// tests/fixtures/request_bodies: the built-in tool table, the filters, the system prompt and
// each vendor's wire format all land in them, so any change to what goes on the wire shows
// here. KESTOVAN_RECORD_REQUEST_BODIES=1 writes the files anew instead of comparing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <re2/re2.h>

#include "kestovan/base/file.hpp"
#include "kestovan/kernel/streaming_turn.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::TurnTest;

struct BodyCase {
  const char* name;
  const char* provider;  // "openai", "anthropic" or "gemini"
  bool streaming;
  std::function<void(types::AgentManifest&)> tweak;
};

asio::awaitable<bool> golden_stream_turn(std::shared_ptr<DuskwellKernel> k, types::AgentId id, std::string message) {
  auto started = co_await k->send_message_streaming(id, std::move(message), k->kernel_handle(), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!started) co_return false;
  while (auto ev = co_await started->events.receive()) {
  }
  auto result = co_await started->join.wait();
  co_return result.has_value();
}

// What differs between runs (the temporary home, the agent's id, today's date) is replaced
// by fixed marks, so the files hold only what the code decides.
std::string stable_text(std::string body, const fs::path& home, const types::AgentId& id, const std::string& port) {
  const auto replace_all = [&body](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = body.find(from); at != std::string::npos; at = body.find(from, at + to.size()))
      body.replace(at, from.size(), to);
  };
  replace_all(home.string(), "$HOME");
  replace_all(id.to_string(), "$AGENT_ID");
  replace_all(port, "$PORT");
  static const RE2 date(R"(\w+, \w+ \d{2}, \d{4} \(\d{4}-\d{2}-\d{2} \d{2}:\d{2} [^)]*\))");
  RE2::GlobalReplace(&body, date, "$DATE");
  return body;
}

class RequestBodies : public TurnTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(RequestBodies, MatchTheRecordedBytes) {
  const BodyCase& c = GetParam();
  ASSERT_TRUE(boot_fake([&](types::KernelConfig& cfg) {
    cfg.provider_urls["anthropic"] = provider.base_url();
    cfg.provider_urls["gemini"] = provider.base_url();
  }));
  const types::AgentId id = spawn("golden", [&](types::AgentManifest& m) {
    m.model.system_prompt = "You are a helpful AI agent.";
    if (std::string_view(c.provider) == "anthropic") {
      m.model.provider = "anthropic";
      m.model.model = "claude-sonnet-4-20250514";
      m.model.api_key_env = "TEST_TURN_KEY";
      m.model.base_url = provider.base_url();
    } else if (std::string_view(c.provider) == "gemini") {
      m.model.provider = "gemini";
      m.model.model = "gemini-2.5-flash";
      m.model.api_key_env = "TEST_TURN_KEY";
      m.model.base_url = provider.base_url();
    }
    if (c.tweak) c.tweak(m);
  });
  provider.push(test::FakeReply::tool_call("file_list", {{"path", "."}}, "call_1"));
  provider.push(test::FakeReply::text("Done."));
  if (c.streaming) {
    ASSERT_TRUE(
        kestovan::test::run_on(rt.executor(), golden_stream_turn(kernel, id, "List the files.")));
  } else {
    auto r = send(id, "List the files.");
    ASSERT_TRUE(r) << r.error().to_string();
  }
  const auto calls = provider.model_calls();
  ASSERT_FALSE(calls.empty());
  const std::string base = provider.base_url();
  const std::string port = base.substr(base.rfind(':') + 1);
  const auto file_of = [&](std::size_t i) {
    return fs::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / "request_bodies" /
           (std::string(c.name) + "." + std::to_string(i) + ".json");
  };
  if (!std::getenv("KESTOVAN_RECORD_REQUEST_BODIES")) {
    EXPECT_FALSE(fs::exists(file_of(calls.size()))) << "fewer model calls than recorded";
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const fs::path file = file_of(i);
    const std::string got =
        stable_text(calls[i].path + "\n" + calls[i].body + "\n", kernel->config().home_dir, id, port);
    if (std::getenv("KESTOVAN_RECORD_REQUEST_BODIES")) {
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(base::write_file_atomic(file, got));
      continue;
    }
    auto want = base::read_file(file);
    ASSERT_TRUE(want) << "missing " << file;
    EXPECT_TRUE(*want == got) << "request " << i << " of " << c.name << " differs from " << file;
  }
}

const BodyCase kBodyCases[] = {
    {"openai_all_tools", "openai", false, {}},
    {"openai_all_tools_stream", "openai", true, {}},
    {"openai_no_tools", "openai", false, [](types::AgentManifest& m) { m.tool_allowlist = {"no_such_tool"}; }},
    {"openai_no_tools_stream", "openai", true, [](types::AgentManifest& m) { m.tool_allowlist = {"no_such_tool"}; }},
    {"openai_allow_and_block", "openai", false,
     [](types::AgentManifest& m) {
       m.tool_allowlist = {"file_*", "web_*", "memory_*"};
       m.tool_blocklist = {"file_write"};
     }},
    {"openai_profile_coding_stream", "openai", true,
     [](types::AgentManifest& m) { m.profile = types::ToolProfile::Coding; }},
    {"openai_capabilities", "openai", false,
     [](types::AgentManifest& m) { m.capabilities.tools = {"file_list", "file_read", "shell_exec"}; }},
    {"anthropic_all_tools", "anthropic", false, {}},
    {"anthropic_all_tools_stream", "anthropic", true, {}},
    {"anthropic_allow_list", "anthropic", false,
     [](types::AgentManifest& m) { m.tool_allowlist = {"file_list", "file_read"}; }},
    {"gemini_all_tools", "gemini", false, {}},
    {"gemini_all_tools_stream", "gemini", true, {}},
    {"gemini_block_list_stream", "gemini", true,
     [](types::AgentManifest& m) { m.tool_blocklist = {"shell_*", "browser_*", "web_*"}; }},
};

// The drivers keep the written text of the tool sets they have sent; a changed list must
// still reach the next request.
class ToolSetChanges : public TurnTest {
 protected:
  std::vector<std::string> offered_after_turn(const types::AgentId& id) {
    provider.push(test::FakeReply::text("Done."));
    // Work, not small talk: small talk is answered without tools.
    auto r = send(id, "List the files.");
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    const auto body = provider.body(provider.model_calls().size() - 1);
    std::vector<std::string> names;
    if (body.contains("tools"))
      for (const auto& t : body["tools"]) names.push_back(t["function"]["name"].get<std::string>());
    return names;
  }
};

TEST_F(ToolSetChanges, TheNextRequestCarriesChangedFiltersAndTools) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("changing");
  const auto all = offered_after_turn(id);
  ASSERT_GT(all.size(), 10u);
  EXPECT_EQ(offered_after_turn(id), all);

  ASSERT_TRUE(kernel->set_agent_tool_filters(id, std::vector<std::string>{"file_list", "file_read"}, std::nullopt));
  EXPECT_EQ(offered_after_turn(id), (std::vector<std::string>{"file_read", "file_list"}));
  ASSERT_TRUE(kernel->set_agent_tool_filters(id, std::nullopt, std::vector<std::string>{"file_read"}));
  EXPECT_EQ(offered_after_turn(id), (std::vector<std::string>{"file_list"}));
  ASSERT_TRUE(kernel->set_agent_tool_filters(id, std::vector<std::string>{}, std::vector<std::string>{}));
  EXPECT_EQ(offered_after_turn(id), all);

  types::AgentManifest m = kernel->registry().get(id)->manifest;
  m.capabilities.tools = {"file_write"};
  ASSERT_TRUE(kernel->apply_agent_manifest_update(id, m));
  EXPECT_EQ(offered_after_turn(id), (std::vector<std::string>{"file_write"}));
}

TEST_F(ToolSetChanges, SmallTalkIsAnsweredWithoutTools) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("chatty");
  provider.push(test::FakeReply::text("Hi!"));
  ASSERT_TRUE(send(id, "Hello."));
  EXPECT_FALSE(provider.body(provider.model_calls().size() - 1).contains("tools"));
  // A nudge after a request for work keeps them.
  EXPECT_FALSE(offered_after_turn(id).empty());
  provider.push(test::FakeReply::text("Going."));
  ASSERT_TRUE(send(id, "go ahead"));
  EXPECT_TRUE(provider.body(provider.model_calls().size() - 1).contains("tools"));
}

INSTANTIATE_TEST_SUITE_P(Turns, RequestBodies, ::testing::ValuesIn(kBodyCases),
                         [](const ::testing::TestParamInfo<BodyCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestovan::kernel
