// Streaming-parser throughput of the HTTP drivers: a long answer of small deltas streamed from
// the fake provider over loopback, beside a plain read of the same bytes through the same client.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/drivers/anthropic.hpp"
#include "kestovan/runtime/drivers/gemini.hpp"
#include "kestovan/runtime/drivers/openai.hpp"
#include "support/fake_provider.hpp"

namespace {

using namespace kestovan;
using test::FakeAnswer;
using test::FakeProvider;
using test::FakeReply;
using test::ScriptedResponse;
using test::WireFormat;

constexpr std::size_t kStreamBytes = 5u * 1024u * 1024u;
constexpr std::size_t kChunkBytes = 16u * 1024u;

// An answer whose SSE encoding is about 5 MB of small text deltas.
const std::vector<std::string>& stream_chunks(WireFormat format) {
  static std::map<WireFormat, std::vector<std::string>> cache;
  auto& chunks = cache[format];
  if (chunks.empty()) {
    FakeAnswer a;
    a.delta_chars = 12;
    std::string sse;
    std::string text;
    while (sse.size() < kStreamBytes) {
      for (int i = 0; i < 2000; ++i) text += "Streaming délta ";
      a.text = text;
      sse = test::encode_sse(format, a);
    }
    chunks = ScriptedResponse::split_bytes(sse, kChunkBytes);
  }
  return chunks;
}

std::size_t total_bytes(const std::vector<std::string>& chunks) {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.size();
  return n;
}

runtime::llm::CompletionRequest request() {
  runtime::llm::CompletionRequest r;
  r.model = "bench-model";
  r.messages.push_back(types::Message::user("go"));
  return r;
}

void drive_stream(runtime::llm::LlmDriver& driver) {
  boost::asio::io_context ctx;
  auto [tx, rx] = runtime::llm::make_stream_channel(4096);
  boost::asio::co_spawn(
      ctx,
      [&driver, tx = std::move(tx)]() mutable -> boost::asio::awaitable<void> {
        auto r = co_await driver.stream(request(), std::move(tx));
        benchmark::DoNotOptimize(r);
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ctx,
      [rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        runtime::llm::StreamReceiver local = std::move(rx);
        while (auto ev = co_await local.receive()) benchmark::DoNotOptimize(ev);
      },
      boost::asio::detached);
  ctx.run();
}

template <class MakeDriver>
void bench_parser(benchmark::State& state, WireFormat format, MakeDriver make) {
  FakeProvider fake;
  const auto& chunks = stream_chunks(format);
  auto driver = make(fake);
  for (auto _ : state) {
    fake.push(FakeReply::raw_response(ScriptedResponse::sse(chunks)));
    drive_stream(*driver);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(total_bytes(chunks)));
}

void BM_OpenAIStreamParse(benchmark::State& state) {
  bench_parser(state, WireFormat::OpenAI, [](FakeProvider& f) {
    return std::make_shared<runtime::drivers::OpenAIDriver>("k", f.openai_base_url(), base::HttpClient());
  });
}

void BM_AnthropicStreamParse(benchmark::State& state) {
  bench_parser(state, WireFormat::Anthropic, [](FakeProvider& f) {
    return runtime::drivers::AnthropicDriver::with_client("k", f.base_url(), base::HttpClient());
  });
}

void BM_GeminiStreamParse(benchmark::State& state) {
  bench_parser(state, WireFormat::Gemini, [](FakeProvider& f) {
    return std::make_shared<runtime::drivers::GeminiDriver>("k", f.base_url(), base::HttpClient());
  });
}

// The same bytes read through the same HTTP client without any parsing: the floor the parsers
// are measured against.
void BM_PlainRead(benchmark::State& state) {
  FakeProvider fake;
  const auto& chunks = stream_chunks(WireFormat::OpenAI);
  fake.server().enqueue("POST", "/raw", ScriptedResponse::sse(chunks));
  base::HttpClient client;
  for (auto _ : state) {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          auto req = base::HttpRequest::post_json(fake.base_url() + "/raw", "{}");
          auto s = co_await client.open(std::move(req));
          if (!s) co_return;
          std::size_t n = 0;
          for (;;) {
            auto c = co_await s->next_chunk();
            if (!c || !*c) break;
            n += (*c)->size();
          }
          benchmark::DoNotOptimize(n);
        },
        boost::asio::detached);
    ctx.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(total_bytes(chunks)));
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAIStreamParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicStreamParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiStreamParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
