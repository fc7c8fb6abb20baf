// Framing of streamed answers, the same for every HTTP driver: CR LF, LF and lone CR line
// ends, "data:" with or without a blank, streams that end without an event, and lines that
// never end.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "drivers/driver_common.hpp"
#include "drivers/driver_test_util.hpp"
#include "drivers/stream_text.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/runtime/drivers/anthropic.hpp"
#include "kestovan/runtime/drivers/gemini.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "kestovan/runtime/drivers/vertex_ai.hpp"
#include "kestovan/runtime/llm/llm_errors.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::drivers {
namespace {

using namespace testing;
using test::FakeAnswer;
using test::FakeProvider;
using test::FakeReply;
using test::ScriptedResponse;
using test::WireFormat;

struct StreamingDriver {
  const char* name;
  WireFormat format;
  std::function<std::shared_ptr<llm::LlmDriver>(const FakeProvider&)> make;
};

std::vector<StreamingDriver> streaming_drivers() {
  return {
      {"openai", WireFormat::OpenAI,
       [](const FakeProvider& f) {
         return std::make_shared<OpenAIDriver>("k", f.openai_base_url(), base::HttpClient());
       }},
      {"anthropic", WireFormat::Anthropic,
       [](const FakeProvider& f) { return std::make_shared<AnthropicDriver>("k", f.base_url(), base::HttpClient()); }},
      {"gemini", WireFormat::Gemini,
       [](const FakeProvider& f) { return std::make_shared<GeminiDriver>("k", f.base_url(), base::HttpClient()); }},
      {"vertex", WireFormat::Gemini,
       [](const FakeProvider& f) {
         auto d = VertexAIDriver::with_client("proj", "us-central1", base::HttpClient());
         d->set_endpoint_base(f.base_url());
         return d;
       }},
  };
}

llm::CompletionRequest hello() { return request_for("fake-model", 64, 0.5f, {types::Message::user("go")}); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

StreamRun stream_body(const StreamingDriver& driver, std::vector<std::string> chunks) {
  FakeProvider fake;
  fake.push(FakeReply::raw_response(ScriptedResponse::sse(std::move(chunks))));
  auto d = driver.make(fake);
  return run_stream(*d, hello());
}

class StreamFraming : public ::testing::Test {
 protected:
  test::EnvGuard vertex_token{"VERTEX_AI_ACCESS_TOKEN", std::string("ya29.test-token")};
};

TEST_F(StreamFraming, EveryLineEndAndDataFormReadsTheSame) {
  FakeAnswer answer;
  answer.text = "Grüße aus dem Stream, in Stücken";
  answer.delta_chars = 5;
  const std::pair<const char*, std::function<std::string(std::string)>> framings[] = {
      {"LF", [](std::string s) { return s; }},
      {"CR LF", [](std::string s) { return replace_all(std::move(s), "\n", "\r\n"); }},
      {"CR", [](std::string s) { return replace_all(std::move(s), "\n", "\r"); }},
      {"data: without blank", [](std::string s) { return replace_all(std::move(s), "data: ", "data:"); }},
  };
  for (const auto& driver : streaming_drivers()) {
    for (const auto& [framing, reframe] : framings) {
      SCOPED_TRACE(std::string(driver.name) + ", " + framing);
      std::string body = reframe(test::encode_sse(driver.format, answer));
      // Three-byte chunks cut CR LF pairs and characters in two.
      auto r = stream_body(driver, ScriptedResponse::split_bytes(body, 3));
      ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
      EXPECT_EQ(r.result->text(), answer.text);
      EXPECT_EQ(joined_text(r.events), answer.text);
      EXPECT_EQ(event_kinds(r.events).back(), "complete");
    }
  }
}

TEST_F(StreamFraming, AnthropicStreamFramedWithCrLf) {
  auto body = base::read_file(std::filesystem::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / "anthropic-sse-crlf.txt");
  ASSERT_TRUE(body);
  auto r = stream_body(streaming_drivers()[1], {*body});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  EXPECT_EQ(r.result->text(), "hello");
  EXPECT_EQ(r.result->content.size(), 1u);
  EXPECT_EQ(r.result->usage.input_tokens, 5u);
  EXPECT_EQ(r.result->usage.output_tokens, 1u);
  EXPECT_EQ(joined_text(r.events), "hello");
}

TEST_F(StreamFraming, StreamsWithoutAnyEventAreErrors) {
  const std::vector<std::string> bodies[] = {
      {},                                        // the body ends right after the head
      {": keep-alive\n\n", ": keep-alive\n\n"},  // comments only
      {"{\"not\":\"server-sent events\"}"},      // a JSON body on a streaming request
  };
  for (const auto& driver : streaming_drivers()) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(driver.name) + ", " + std::to_string(body.size()) + " chunks");
      auto r = stream_body(driver, body);
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error(), detail::empty_stream_error());
      EXPECT_TRUE(r.events.empty());  // no ContentComplete for a failed call
      // Classified as a provider failing for now: worth a retry.
      EXPECT_EQ(llm::classify_error(r.result.error().to_string(), std::nullopt).category,
                llm::LlmErrorCategory::Overloaded);
    }
  }
}

TEST_F(StreamFraming, ALineThatNeverEndsStopsTheCall) {
  std::string body = "data: {\"text\":\"" + std::string(detail::DelimitedBuffer::kMaxPiece + 1024, 'a');
  auto chunks = ScriptedResponse::split_bytes(body, 256 * 1024);
  for (const auto& driver : streaming_drivers()) {
    SCOPED_TRACE(driver.name);
    auto r = stream_body(driver, chunks);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error(), detail::oversized_stream_error());
    EXPECT_EQ(r.result.error().to_string(), "Parse error: stream line longer than 16 MiB without a line end");
  }
}

TEST(DelimitedBuffer, LineEndsAndBound) {
  detail::DelimitedBuffer lines("\n", 8);
  auto drain = [&] {
    std::vector<std::string> out;
    while (auto l = lines.next()) out.emplace_back(*l);
    return out;
  };
  lines.append("a\r");
  EXPECT_EQ(drain(), (std::vector<std::string>{"a"}));
  lines.append("");  // an empty append keeps the pending CR
  lines.append("\nb\rc\r\n\r\nd");
  EXPECT_EQ(drain(), (std::vector<std::string>{"b", "c", ""}));
  EXPECT_EQ(lines.remaining(), "d");
  EXPECT_FALSE(lines.overflowed());
  lines.append("12345678");
  EXPECT_TRUE(lines.overflowed());  // 9 bytes without a line end
  lines.append("\n");
  EXPECT_EQ(drain(), (std::vector<std::string>{"d12345678"}));
  EXPECT_FALSE(lines.overflowed());

  detail::DelimitedBuffer blocks("\n\n");
  blocks.append("event: x\r\n");
  blocks.append("\r");
  blocks.append("\nevent: y\r\rrest");
  EXPECT_EQ(blocks.next(), "event: x");
  EXPECT_EQ(blocks.next(), "event: y");
  EXPECT_EQ(blocks.next(), std::nullopt);
  EXPECT_EQ(blocks.remaining(), "rest");
}

// Arguments nested `depth` arrays deep inside {"a": ...}.
nlohmann::json nested_arguments(std::size_t depth) {
  return nlohmann::json::parse(R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
}

bool is_too_deep_error(const llm::LlmResult& r) {
  return !r && r.error().kind == llm::LlmError::Kind::Parse &&
         r.error().message.find("nested deeper than 256 levels") != std::string::npos;
}

TEST_F(StreamFraming, RepliesNestedPastTheValueBoundAreErrorsOfTheCall) {
  const std::string deep = R"({"a":)" + std::string(300, '[') + std::string(300, ']') + "}";
  for (const auto& driver : streaming_drivers()) {
    SCOPED_TRACE(driver.name);
    // Tool arguments, whether the format carries them as text or as a value, plain and streamed.
    for (bool streamed : {false, true}) {
      FakeProvider fake;
      fake.push(FakeReply::tool_call("file_list", nested_arguments(300)));
      auto d = driver.make(fake);
      auto r = streamed ? run_stream(*d, hello()).result : run(d->complete(hello()));
      EXPECT_TRUE(is_too_deep_error(r)) << streamed << " " << (r ? "answered" : r.error().to_string());
    }
    // A streamed event of any kind.
    std::string event = driver.format == WireFormat::Anthropic ? "event: message_start\ndata: " : "data: ";
    auto run_events = stream_body(driver, {event + deep + "\n\n"});
    EXPECT_TRUE(is_too_deep_error(run_events.result))
        << (run_events.result ? "answered" : run_events.result.error().to_string());
  }
  // Arguments at the bound itself are taken.
  FakeProvider fake;
  fake.push(FakeReply::tool_call("file_list", nested_arguments(255)));
  auto ok = run(OpenAIDriver("k", fake.openai_base_url(), base::HttpClient()).complete(hello()));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->tool_calls.at(0).input, nested_arguments(255));
}

}  // namespace
}  // namespace kestovan::runtime::drivers
