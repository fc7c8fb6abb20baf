// apply_patch of one hunk near the end of a 50 MB file, beside the floor of that work: a plain
// read of the file and an atomic write of the same bytes. The ratio shows what parsing, hunk
// placement and the rebuilt text add to the file round trip.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "kestovan/base/file.hpp"
#include "kestovan/runtime/tools/apply_patch.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;

constexpr std::size_t kFileBytes = 50u << 20;

struct BigFile {
  test::TempDir dir;
  std::filesystem::path path = dir / "big.txt";

  BigFile() {
    std::string text;
    text.reserve(kFileBytes + 256);
    for (std::size_t i = 0; text.size() < kFileBytes; ++i)
      text += "line " + std::to_string(i) + " of a long generated source file, padded out\n";
    text += "    return answer(41)\n";
    text += "}\n";
    std::ofstream(path, std::ios::binary) << text;
  }
};

BigFile& big_file() {
  static BigFile f;
  return f;
}

std::string swap_patch(std::string_view from, std::string_view to) {
  return "*** Begin Patch\n*** Update File: big.txt\n@@\n-    return answer(" + std::string(from) +
         ")\n+    return answer(" + std::string(to) + ")\n }\n*** End Patch\n";
}

void BM_ApplyPatchNearEnd(benchmark::State& state) {
  auto& f = big_file();
  const nlohmann::json forward{{"patch", swap_patch("41", "42")}};
  const nlohmann::json back{{"patch", swap_patch("42", "41")}};
  bool flip = false;
  for (auto _ : state) {
    auto r = test::run(runtime::tools::tool_apply_patch(flip ? back : forward, f.dir.path()));
    if (!r) state.SkipWithError(r.error().c_str());
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_ReadAndAtomicWrite(benchmark::State& state) {
  auto& f = big_file();
  for (auto _ : state) {
    auto text = base::read_file(f.path);
    if (!text || !base::write_file_atomic(f.path, *text)) state.SkipWithError("round trip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_ApplyPatchNearEnd)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ReadAndAtomicWrite)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
