#include "ws/chat_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestovan::api::ws {
namespace {

TEST(StripThinkTags, RemovesClosedSpansAndDropsAnUnclosedTail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain  text ", "plain  text "},
      {"<think>plan</think>Answer", "Answer"},
      {"a<think>x</think> b <think>y</think>c", "a b c"},
      {"before<think>one</think> middle <think>never closed", "before middle "},
      {"stray </think> stays", "stray </think> stays"},
      {"<THINK>upper</THINK>", "<THINK>upper</THINK>"},
      {"<think>only", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_think_tags(in), want) << in;
}

TEST(SanitizeText, DropsControlsKeepsTabsAndNewlinesAndTrims) {
  EXPECT_EQ(sanitize_text(" \t\r\nhe\rl\x07lo\tthere\nnow \n"), "hello\tthere\nnow");
  EXPECT_EQ(sanitize_text("x\x7f\xc2\x85y"), "xy");                              // DEL and a C1 control
  EXPECT_EQ(sanitize_text("\xc2\xa0 caf\xc3\xa9 \xe2\x80\x83"), "caf\xc3\xa9");  // Unicode spaces trimmed
  EXPECT_EQ(sanitize_text("\x01\x02"), "");
}

TEST(SanitizeUserInput, UnwrapsOnlyAPastedMessageFrame) {
  EXPECT_EQ(sanitize_user_input(R"({"type":"message","content":"  inner  "})"), "inner");
  // Other JSON is what the user meant to send.
  EXPECT_EQ(sanitize_user_input(R"({"content":"x","cmd":"rm"})"), R"({"content":"x","cmd":"rm"})");
  EXPECT_EQ(sanitize_user_input(R"({"type":"message","content":5})"), R"({"type":"message","content":5})");
  EXPECT_EQ(sanitize_user_input("{not json "), "{not json");
  EXPECT_EQ(sanitize_user_input("  hi\r "), "hi");
}

TEST(ClassifyStreamingError, WordsEachKindOfFailure) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Agent not found: 123 and quota", "Agent not found. It may have been stopped or deleted."},
      {"Quota for today used", "Token quota exceeded. Try /compact or /new to free up space."},
      {"token quota hit", "Token quota exceeded. Try /compact or /new to free up space."},
      {"API error (400): context length exceeded maximum context window", "Context is full. Try /compact or /new."},
      {"model not found (404) at http://localhost:11434/api/chat",
       "Model not found on Ollama. Run `ollama pull <model>` first (or `ollama signin` + a `*-cloud` model). "
       "Use /model to see options."},
      {"model not found via ollama",
       "Model not found on Ollama. Run `ollama pull <model>` first (or `ollama "
       "signin` + a `*-cloud` model). Use /model to see options."},
      {"model not found on https://ollama.com/api localhost:11434",
       "Model not found on Ollama Cloud. Check your OLLAMA_API_KEY and model id (GET /api/models). See "
       "https://ollama.com/search?c=cloud."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(classify_streaming_error(in), want) << in;

  // QUOTA in capitals is not the quota test.
  EXPECT_NE(classify_streaming_error("QUOTA"), "Token quota exceeded. Try /compact or /new to free up space.");
  auto unknown_model = classify_streaming_error("API error (404): model not found: gpt-9");
  EXPECT_TRUE(unknown_model.ends_with(". Use /model to see options.")) << unknown_model;
  EXPECT_TRUE(classify_streaming_error("API error (429): rate limit exceeded").starts_with("Rate limited."));
  // The status marker must be followed directly by digits; the next marker is tried then.
  EXPECT_TRUE(classify_streaming_error("API error (x) status: 429 too many requests").starts_with("Rate limited."));
  // A request the Claude Code tool refused reaches the user as written.
  std::string cli = "Claude Code CLI exited: run `claude auth login` first";
  EXPECT_EQ(classify_streaming_error(cli), cli);
}

}  // namespace
}  // namespace kestovan::api::ws
