// Runs a fuzz target over saved inputs without libFuzzer, so the g++ build replays every
// seed and every past finding as a test. Every target is linked in; the first argument names
// the one to run, the others are files or folders of files:
//   fuzz-replay <target> <input>...

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"

// The targets, listed by fuzz/CMakeLists.txt as FUZZ_REPLAY_TARGET(<target>) lines.
#define FUZZ_REPLAY_TARGET(target) extern "C" int FUZZ_ENTRY(target)(const std::uint8_t*, std::size_t);
#include "fuzz_replay_targets.inc"
#undef FUZZ_REPLAY_TARGET

// Named, not anonymous: this file shares a unity batch with the targets.
namespace kestovan::fuzz::replay {

struct Target {
  std::string_view name;
  int (*entry)(const std::uint8_t* data, std::size_t size);
};

constexpr Target kTargets[] = {
#define FUZZ_REPLAY_TARGET(target) {#target, &FUZZ_ENTRY(target)},
#include "fuzz_replay_targets.inc"
#undef FUZZ_REPLAY_TARGET
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Saved inputs are a few kilobytes: a reader that reserves or copies a gigabyte for one of
// them has the fault libFuzzer reports as out-of-memory. The address-space limit makes such an
// input fail here too (reservations count even before they are touched). The sanitizers map
// large shadow regions and keep their own allocation limits, so they run without it.
void limit_memory() {
  if (kSanitized) return;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = rlim_t{1} << 30;
  setrlimit(RLIMIT_AS, &lim);
}

std::vector<std::filesystem::path> inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> out;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) out.push_back(e.path());
    } else {
      out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

const Target* find_target(std::string_view name) {
  for (const auto& t : kTargets)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace kestovan::fuzz::replay

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer its own limits stand in for the address-space limit, as libFuzzer's
// do: one allocation above 1 GB or a resident size above 2 GB is a failure, not a swap storm.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024:hard_rss_limit_mb=2048"; }
#endif

int main(int argc, char** argv) {
  namespace replay = kestovan::fuzz::replay;
  replay::limit_memory();
  const replay::Target* target = argc > 1 ? replay::find_target(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "replay: usage: %s <target> <input>...\n  targets:", argv[0]);
    for (const auto& t : replay::kTargets)
      std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  auto files = replay::inputs(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs given\n");
    return 2;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
      return 2;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    target->entry(data.data(), data.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
