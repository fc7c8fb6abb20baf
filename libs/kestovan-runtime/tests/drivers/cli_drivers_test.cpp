// Claude Code and Qwen Code drivers against small stub programs put on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drivers/driver_test_util.hpp"
#include "kestovan/runtime/drivers/claude_code.hpp"
#include "kestovan/runtime/drivers/qwen_code.hpp"
#include "support/expected.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::drivers {
namespace {

using namespace testing;
using test::EnvGuard;
using types::Role;

// One stub script serves both tools; STUB_MODE (passed through by each tool's own prefix)
// picks its behaviour, and it records its arguments and environment for the test.
constexpr const char* kStub = R"~(#!/bin/sh
printf '%s\0' "$@" > "$STUB_DIR/args"
env > "$STUB_DIR/env"
case "$MODE" in
  json) echo '{"result":"hello from the tool","usage":{"input_tokens":3,"output_tokens":2},"cost_usd":0.1}' ;;
  raw) echo '  not json output  ' ;;
  login) echo 'Error: please login first' >&2; exit 1 ;;
  perm) echo 'needs permission to continue'; exit 4 ;;
  stream) echo '{"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]}}'
          echo ''
          echo '{"type":"result","result":"ab","usage":{"input_tokens":3,"output_tokens":2}}' ;;
  streamfail) echo '{"type":"text","content":"one"}'; echo '{"type":"text","content":"two"}'; exit 3 ;;
  noisy) head -c 2000000 /dev/zero | tr '\0' 'e' >&2; echo '{"result":"survived"}' ;;
  sleep) sleep 30 ;;
esac
)~";

class CliDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"claude", "qwen"}) {
      std::string script = kStub;
      // each tool only sees variables with its own prefix, so map them to the stub's names
      std::string prefix = std::string(name) == "claude" ? "CLAUDE_" : "QWEN_";
      script.insert(script.find('\n') + 1, "STUB_DIR=$" + prefix + "STUB_DIR\nMODE=$" + prefix + "STUB_MODE\n");
      auto path = dir_ / name;
      std::ofstream(path) << script;
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }

  void mode(const std::string& m) {
    claude_mode_.emplace("CLAUDE_STUB_MODE", m);
    qwen_mode_.emplace("QWEN_STUB_MODE", m);
  }

  std::vector<std::string> recorded_args() const {
    std::ifstream in(dir_ / "args", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> out;
    std::string cur;
    for (char c : ss.str()) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }

  std::string recorded_env() const {
    std::ifstream in(dir_ / "env");
    std::stringstream ss;
    ss << in.rdbuf();
    return "\n" + ss.str();
  }

  test::TempDir dir_;
  EnvGuard path_{"PATH", dir_.path().string() + ":" + std::getenv("PATH")};
  EnvGuard claude_dir_{"CLAUDE_STUB_DIR", dir_.path().string()};
  EnvGuard qwen_dir_{"QWEN_STUB_DIR", dir_.path().string()};
  std::optional<EnvGuard> claude_mode_, qwen_mode_;
};

llm::CompletionRequest cli_request(std::string model) {
  llm::CompletionRequest r;
  r.model = std::move(model);
  r.messages = {
      message(Role::System, "A"), types::Message::user("B"),
      message(Role::Assistant, types::MessageContent::Blocks{types::ContentBlock::ToolUse{"t", "n", {}, std::nullopt}}),
      types::Message::user("C")};
  return r;
}

TEST_F(CliDriverTest, ClaudeCompleteSendsPromptFlagsAndAFilteredEnvironment) {
  mode("json");
  EnvGuard a("MY_SECRET", "s1"), b("github_token", "s2"), c("CLAUDE_CODE_OAUTH_TOKEN", "own-login"),
      d("ANTHROPIC_API_KEY", "s3"), e("ANTHROPIC_BASE_URL", "https://gw.example"), f("UNLISTED_VARIABLE", "x");
  ClaudeCodeDriver driver(std::nullopt, true);
  auto req = cli_request("claude-code/opus");
  req.system = "";
  auto r = run(driver.complete(req));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->text(), "hello from the tool");
  ASSERT_TRUE(r->vitals);  // the text heuristic: four words, no tool calls
  EXPECT_EQ(r->vitals->phase, "reasoning:0.55");
  EXPECT_EQ(r->usage.input_tokens, 3u);
  EXPECT_EQ(r->stop_reason, types::StopReason::EndTurn);
  EXPECT_EQ(recorded_args(),
            (std::vector<std::string>{"-p", "[System]\nA\n\n[User]\nB\n\n[User]\nC", "--output-format", "json",
                                      "--system-prompt", "", "--dangerously-skip-permissions", "--model", "opus"}));
  auto env = recorded_env();
  EXPECT_NE(env.find("\nPATH="), std::string::npos);
  EXPECT_NE(env.find("\nCLAUDE_CODE_OAUTH_TOKEN=own-login"), std::string::npos);
  EXPECT_NE(env.find("\nANTHROPIC_BASE_URL="), std::string::npos);
  for (const char* hidden : {"MY_SECRET", "github_token", "ANTHROPIC_API_KEY", "UNLISTED_VARIABLE"})
    EXPECT_EQ(env.find(std::string("\n") + hidden + "="), std::string::npos) << hidden;
}

TEST_F(CliDriverTest, ClaudeFailuresAndOddOutput) {
  ClaudeCodeDriver driver(std::nullopt, false);
  auto req = cli_request("sonnet");
  mode("raw");
  EXPECT_THAT(run(driver.complete(req)),
              test::HoldsValue(::testing::Property(&llm::CompletionResponse::text, "not json output")));
  mode("login");
  auto login = run(driver.complete(req));
  EXPECT_THAT(login,
              test::HoldsError(llm::LlmError::api(
                  1, "Claude Code CLI is not authenticated. Run: claude auth\nDetail: Error: please login first")));
  mode("perm");
  auto perm = run(driver.complete(req));
  ASSERT_THAT(perm, test::HoldsError());
  EXPECT_EQ(perm.error().status, 4);
  EXPECT_TRUE(perm.error().message.starts_with("Claude Code CLI requires permissions acceptance."));
  mode("noisy");  // megabytes on standard error must not stall the child
  EXPECT_THAT(run(driver.complete(req)),
              test::HoldsValue(::testing::Property(&llm::CompletionResponse::text, "survived")));

  mode("sleep");
  driver.set_timeout(std::chrono::milliseconds(300));
  auto slow = run(driver.complete(req));
  EXPECT_THAT(slow,
              test::HoldsError(llm::LlmError::http("Claude Code CLI subprocess timed out after 0s — process killed")));
  auto slow_stream = run_stream(driver, req);
  EXPECT_THAT(slow_stream.result, test::HoldsError(::testing::Field(&llm::LlmError::kind, llm::LlmError::Kind::Http)));
  EXPECT_TRUE(slow_stream.events.empty());

  ClaudeCodeDriver missing(std::string((dir_ / "nope").string()), false);
  auto gone = run(missing.complete(req));
  EXPECT_THAT(gone,
              test::HoldsError(::testing::Field(
                  &llm::LlmError::message, ::testing::StartsWith("Claude Code CLI not found or failed to start ("))));
}

TEST_F(CliDriverTest, ClaudeStreamsLinesAndReportsAFailedChild) {
  ClaudeCodeDriver driver(std::nullopt, false);
  mode("stream");
  auto ok = run_stream(driver, cli_request("sonnet"));
  ASSERT_TRUE(ok.result.has_value()) << ok.result.error().to_string();
  EXPECT_EQ(ok.result->text(), "ab");
  EXPECT_EQ(event_kinds(ok.events), (std::vector<std::string>{"text", "complete"}));
  EXPECT_EQ(std::get<llm::ContentComplete>(ok.events.back()).usage.output_tokens, 2u);
  auto args = recorded_args();
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 5),
            (std::vector<std::string>{"--output-format", "stream-json", "--verbose"}));

  mode("streamfail");
  auto failed = run_stream(driver, cli_request("sonnet"));
  EXPECT_THAT(failed.result,
              test::HoldsError(llm::LlmError::api(2 + 1, "Claude Code CLI streaming exited with code 3: no stderr")));
  EXPECT_EQ(joined_text(failed.events), "onetwo");
  EXPECT_EQ(event_kinds(failed.events).back(), "text");
}

TEST_F(CliDriverTest, QwenPromptModelMappingEnvironmentAndFailedStreams) {
  EnvGuard own("QWEN_API_TOKEN", "q"), other("CLAUDE_SESSION_TOKEN", "c");
  QwenCodeDriver driver(std::nullopt, true);
  mode("json");
  llm::CompletionRequest req;
  req.model = "qwen-code/coder";
  req.system = "sys";
  req.messages = {types::Message::user("hi")};
  auto r = run(driver.complete(req));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->text(), "hello from the tool");
  ASSERT_TRUE(r->vitals);
  EXPECT_EQ(r->vitals->sample_tokens, 4u);
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-p", "[System]\nsys\n\n[User]\nhi", "--output-format", "json",
                                                       "--yolo", "--model", "qwen3-coder"}));
  auto env = recorded_env();
  EXPECT_NE(env.find("\nQWEN_API_TOKEN=q"), std::string::npos);
  EXPECT_EQ(env.find("\nCLAUDE_SESSION_TOKEN="), std::string::npos);

  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"qwen-code/qwq", "qwq-32b"},
                                                                         {"coder-plus", "qwen-coder-plus"},
                                                                         {"qwen-code/qwen-max", "qwen-max"},
                                                                         {"Qwen-Code/coder", "Qwen-Code/coder"}})
    EXPECT_EQ(QwenCodeDriver::map_model(in), out);

  mode("login");
  EXPECT_THAT(run(driver.complete(req)),
              test::HoldsError(llm::LlmError::api(
                  1, "Qwen Code CLI is not authenticated. Run: qwen auth\nDetail: Error: please login first")));
  mode("streamfail");
  auto failed = run_stream(driver, req);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().status, 3);
  EXPECT_EQ(joined_text(failed.events), "onetwo");
  mode("stream");  // an "assistant" event with only a message object adds nothing for qwen
  auto streamed = run_stream(driver, req);
  ASSERT_TRUE(streamed.result.has_value());
  EXPECT_EQ(streamed.result->text(), "ab");
  EXPECT_EQ(event_kinds(streamed.events), (std::vector<std::string>{"text", "complete"}));
}

}  // namespace
}  // namespace kestovan::runtime::drivers
