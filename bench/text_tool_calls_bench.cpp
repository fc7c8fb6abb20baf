// Recovery of tool calls written as text over hostile replies (unclosed tags of every syntax,
// deep braces, many calls), beside a plain scan of the same bytes. The scan must stay linear:
// a 1 MB reply may cost at most twelve times a 100 KB one.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kestovan/base/log.hpp"
#include "kestovan/runtime/agent_loop/text_tool_calls.hpp"

namespace {

using namespace kestovan;

const std::vector<types::ToolDefinition>& tools() {
  static const std::vector<types::ToolDefinition> t = {
      {"file_read", "", nlohmann::json::object()},
      {"shell_exec", "", nlohmann::json::object()},
      {"web_fetch", "", nlohmann::json::object()},
  };
  return t;
}

std::string fill(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

// Openings of every syntax that never close, each followed by brace runs.
std::string unclosed_tags(std::size_t bytes) {
  return fill(
      "<function=file_read>{\"path\":{{{{ <function>file_read{ <tool>shell_exec{ [TOOL_CALL]{tool => \"file_read\", "
      "args => {--path \"x <tool_call>{\"name\":\"file_read\",\"arguments\":{{ <|plugin|>{ <tool_use>{ "
      "<function name=\"file_read\" parameters=\"{ <|DSML|invoke name=\"file_read\"><|DSML|parameter name=\"p\">{ "
      "Action: file_read\nAction Input: {{{\nfile_read\n{{{ ```\nfile_read { `web_fetch {{ ",
      bytes);
}

// One bare object of braces nested as deep as the reply is long, and the same inside a body.
std::string deep_braces(std::size_t bytes) {
  std::string half = fill("{", bytes / 2);
  return half + fill("}", bytes / 2);
}

// Many distinct calls (every one found, none a duplicate) in two syntaxes.
std::string many_calls(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "<function>file_read{\"path\":\"f" + std::to_string(i) + "\"}</function>\n";
    out += "<tool_call>{\"name\":\"web_fetch\",\"arguments\":{\"url\":\"u" + std::to_string(i) + "\"}}</tool_call>\n";
  }
  return out;
}

// A plain pass over the same bytes: count the bytes that open markup.
std::size_t plain_scan(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += (c == '<' || c == '{' || c == '[' || c == '`') ? 1 : 0;
  return n;
}

std::vector<types::ToolCall> agent_loop_calls(const std::string& text) {
  return runtime::agent_loop::recover_text_tool_calls(text, tools());
}

template <std::string (*Make)(std::size_t)>
void BM_Recover(benchmark::State& state) {
  base::logger("runtime")->set_level(spdlog::level::off);
  const std::string text = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent_loop_calls(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

template <std::string (*Make)(std::size_t)>
void BM_PlainScan(benchmark::State& state) {
  const std::string text = Make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plain_scan(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

constexpr std::int64_t k100K = 100 * 1024;
constexpr std::int64_t k1M = 1024 * 1024;

BENCHMARK(BM_Recover<unclosed_tags>)->Arg(k100K)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan<unclosed_tags>)->Arg(k100K)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recover<deep_braces>)->Arg(k100K)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan<deep_braces>)->Arg(k100K)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recover<many_calls>)->Arg(k100K)->Arg(k1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScan<many_calls>)->Arg(k100K)->Arg(k1M)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
