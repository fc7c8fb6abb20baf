// The channel formatter on one 256 KiB agent reply holding a thousand inline spans and links,
// for each of the three markups (Telegram HTML, Slack mrkdwn, plain text), beside escape_html
// of the same text in the same run: the least any rendering has to do. Counters give each
// one's process CPU time per call (getrusage, every thread) and its ratio to the baseline;
// the aim is to stay within 10 times the baseline.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "kestovan/channels/formatter/formatter.hpp"
#include "process_cpu.hpp"

namespace {

using kestovan::bench::process_cpu_us;

using namespace kestovan;

// Lines of prose with a thousand spans spread through them: bold, italics, code and links,
// a heading and a list item now and then, up to 256 KiB.
std::string reply_text() {
  constexpr std::size_t kSize = 256 * 1024;
  const std::string spans[] = {"**bold words**", "_some italics_", "`inline_code()`",
                               "[the docs](https://example.org/docs?page=2&x=<y>)"};
  std::string out;
  std::size_t placed = 0;
  const std::size_t per_span = kSize / 1000;
  while (out.size() < kSize) {
    if (placed % 40 == 0) out += "## Section " + std::to_string(placed / 40) + "\n";
    if (placed % 25 == 0) out += "1. ";
    while (out.size() < (placed + 1) * per_span - 40) out += "plain text & <words> ";
    if (placed < 1000) out += spans[placed % 4];
    ++placed;
    out += placed % 5 == 0 ? "\n\n" : " ";
  }
  out.resize(kSize);
  return out;
}

void BM_FormatForChannel_vs_EscapeHtml(benchmark::State& state) {
  const std::string text = reply_text();
  constexpr types::OutputFormat kFormats[] = {types::OutputFormat::TelegramHtml, types::OutputFormat::SlackMrkdwn,
                                              types::OutputFormat::PlainText};
  double cpu[3] = {0, 0, 0};
  double base_cpu = 0;
  for (auto _ : state) {
    double t0 = process_cpu_us();
    benchmark::DoNotOptimize(channels::escape_html(text));
    base_cpu += process_cpu_us() - t0;
    for (int i = 0; i < 3; ++i) {
      t0 = process_cpu_us();
      benchmark::DoNotOptimize(channels::format_for_channel(text, kFormats[i]));
      cpu[i] += process_cpu_us() - t0;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["escape_html_cpu_us"] = base_cpu / n;
  const char* names[] = {"telegram_html", "slack_mrkdwn", "plain_text"};
  for (int i = 0; i < 3; ++i) {
    state.counters[std::string(names[i]) + "_cpu_us"] = cpu[i] / n;
    state.counters[std::string(names[i]) + "_x_baseline"] = base_cpu > 0 ? cpu[i] / base_cpu : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations() * 4);
}

BENCHMARK(BM_FormatForChannel_vs_EscapeHtml)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
