// Vertex AI and GitHub Copilot drivers against the fake provider over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "drivers/driver_test_util.hpp"
#include "kestovan/runtime/drivers/copilot.hpp"
#include "kestovan/runtime/drivers/vertex_ai.hpp"
#include "support/expected.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::drivers {
namespace {

using namespace testing;
using test::EnvGuard;
using test::FakeAnswer;
using test::FakeProvider;
using test::FakeReply;
using test::ScriptedResponse;
using types::ContentBlock;
using types::StopReason;

llm::CompletionRequest req(std::string model = "models/gemini-pro") {
  llm::CompletionRequest r;
  r.model = std::move(model);
  r.messages = {types::Message::user("a"), types::Message::user("b")};
  r.messages.push_back(testing::message(
      types::Role::User, types::MessageContent::Blocks{ContentBlock::ToolResult{"id", "tool", "res", false}}));
  return r;
}

std::filesystem::path write_script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(VertexAI, TokenFromTheEnvironmentIsCachedAndSentAsBearer) {
  EnvGuard token("VERTEX_AI_ACCESS_TOKEN", "ya29.env-token");
  FakeProvider fake;
  FakeAnswer a;
  a.text = "vertex says hi";
  a.tool_calls = {{"", "find", {{"q", 1}}}};
  fake.push(FakeReply::with(a));
  fake.push(FakeReply::with(a));
  auto d = VertexAIDriver::with_client("proj", "europe-west4", base::HttpClient());
  d->set_endpoint_base(fake.base_url());
  EXPECT_EQ(
      d->endpoint("models/gemini-pro", true),
      fake.base_url() +
          "/v1/projects/proj/locations/europe-west4/publishers/google/models/gemini-pro:streamGenerateContent?alt=sse");

  auto plain = run(d->complete(req()));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_EQ(plain->text(), "vertex says hi");
  ASSERT_EQ(plain->tool_calls.size(), 1u);
  EXPECT_EQ(plain->tool_calls[0].id.size(), 13u);      // "call_" + 8 hex digits
  EXPECT_EQ(plain->stop_reason, StopReason::EndTurn);  // "STOP" wins even with a call
  EXPECT_EQ(plain->content.size(), 1u);                // calls are not content blocks here

  auto streamed = run_stream(*d, req());
  ASSERT_TRUE(streamed.result.has_value());
  EXPECT_EQ(streamed.result->text(), "vertex says hi");
  EXPECT_EQ(streamed.result->stop_reason, StopReason::ToolUse);
  EXPECT_TRUE(events_of<llm::ToolUseStart>(streamed.events).empty());

  auto calls = fake.model_calls();
  EXPECT_EQ(calls[0].header("authorization"), "Bearer ya29.env-token");
  EXPECT_EQ(calls[0].path,
            "/v1/projects/proj/locations/europe-west4/publishers/google/models/gemini-pro:generateContent");
  auto body = fake.body(0);
  EXPECT_EQ(body["contents"].size(), 3u);  // no merging of same-role turns
  EXPECT_EQ(body["contents"][2]["parts"][0]["functionResponse"]["name"], "");
}

TEST(VertexAI, GcloudFallbackAndItsFailures) {
  EnvGuard token("VERTEX_AI_ACCESS_TOKEN", "");
  test::TempDir dir;
  auto ok = write_script(dir, "gcloud-ok",
                         "if [ \"$2\" = application-default ]; then exit 1; fi\necho '  tok-from-gcloud  '\n");
  auto bad = write_script(dir, "gcloud-bad", "echo 'no credentialed accounts' >&2\nexit 1\n");
  FakeProvider fake;
  fake.push(FakeReply::text("x"));
  fake.push(FakeReply::error(404, R"({"error":{"code":404,"message":"Publisher model not found"}})"));
  auto d = VertexAIDriver::with_client("p", "r", base::HttpClient());
  d->set_endpoint_base(fake.base_url());
  d->set_gcloud_program(ok.string());
  ASSERT_TRUE(run(d->complete(req())).has_value());
  EXPECT_EQ(fake.model_calls()[0].header("authorization"), "Bearer tok-from-gcloud");
  EXPECT_EQ(run(d->complete(req())).error(), llm::LlmError::api(404, "Publisher model not found"));

  auto failing = VertexAIDriver::with_client("p", "r", base::HttpClient());
  failing->set_gcloud_program(bad.string());
  auto err = run(failing->complete(req()));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, llm::LlmError::Kind::MissingApiKey);
  EXPECT_TRUE(err.error().message.starts_with("gcloud auth failed: no credentialed accounts. Ensure"));
  failing->set_gcloud_program((dir / "missing").string());
  EXPECT_TRUE(run(failing->complete(req())).error().message.starts_with("Failed to run gcloud: "));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CopilotDriver copilot_for(const FakeProvider& fake) {
  CopilotDriver d("ghp_github_secret");
  d.set_github_api_base(fake.base_url());
  d.set_default_api_base(fake.openai_base_url());
  return d;
}

TEST(Copilot, ExchangedTokenIsCachedAndCallsCarryEditorHeaders) {
  FakeProvider fake;
  fake.push_copilot_exchange(test::copilot_token_response("tid=1;proxy-ep=proxy.example;exp=9", unix_now() + 600));
  fake.push(FakeReply::text("one"));
  fake.push(FakeReply::text("two"));
  auto d = copilot_for(fake);
  EXPECT_THAT(run(d.complete(req())), test::HoldsValue(::testing::Property(&llm::CompletionResponse::text, "one")));
  EXPECT_THAT(run_stream(d, req()).result,
              test::HoldsValue(::testing::Property(&llm::CompletionResponse::text, "two")));

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 3u);  // one exchange, two chat calls
  EXPECT_EQ(all[0].path, "/copilot_internal/v2/token");
  EXPECT_EQ(all[0].header("authorization"), "token ghp_github_secret");
  EXPECT_EQ(all[0].header("user-agent"), "Kestovan/1.0");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(all[i].path, "/v1/chat/completions");  // proxy-ep without https falls back to the default
    EXPECT_EQ(all[i].header("authorization"), "Bearer tid=1;proxy-ep=proxy.example;exp=9");
    EXPECT_EQ(all[i].header("editor-version"), "vscode/1.96.0");
    EXPECT_EQ(all[i].header("editor-plugin-version"), "copilot/1.250.0");
    EXPECT_EQ(all[i].header("copilot-integration-id"), "vscode-chat");
    EXPECT_EQ(all[i].body.find("ghp_github_secret"), std::string::npos);
  }
}

TEST(Copilot, ShortLivedTokensAreExchangedEveryCallAndFailuresAreApi401) {
  FakeProvider fake;
  fake.push_copilot_exchange(test::copilot_token_response("short", std::nullopt));
  fake.push_copilot_exchange(test::copilot_token_response("short", unix_now() + 240));
  fake.push_copilot_exchange(ScriptedResponse::json(401, R"({"message":"Bad credentials"})"));
  fake.push(FakeReply::text("a"));
  fake.push(FakeReply::text("b"));
  auto d = copilot_for(fake);
  ASSERT_TRUE(run(d.complete(req())).has_value());
  ASSERT_TRUE(run(d.complete(req())).has_value());
  EXPECT_EQ(fake.server().requests_to("/copilot_internal/v2/token").size(), 2u);

  auto failed = run_stream(d, req());
  EXPECT_THAT(failed.result, test::HoldsError(llm::LlmError::api(
                                 401,
                                 "Copilot token exchange failed: Copilot token exchange returned 401 Unauthorized: "
                                 R"({"message":"Bad credentials"})")));
  EXPECT_TRUE(failed.events.empty());

  EXPECT_EQ(parse_copilot_token(" a ; proxy-ep=https://one ; proxy-ep=https://two ").second, "https://two");
  EXPECT_FALSE(parse_copilot_token("plain").second.has_value());
}

}  // namespace
}  // namespace kestovan::runtime::drivers
