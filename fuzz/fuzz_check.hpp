#pragma once
// Shared by the fuzz targets: a property check that fails loudly (libFuzzer records the input
// as a crash; the replay runner exits non-zero), and small helpers the properties use.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestovan/base/utf8.hpp"
#include "kestovan/base/value.hpp"

// Fails with the condition's text and the detail (quoted, so any bytes print).
#define FUZZ_CHECK(cond, detail)                                              \
  do {                                                                        \
    if (!(cond)) ::kestovan::fuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// A target's entry point: `extern "C" int FUZZ_ENTRY(<target>)(const std::uint8_t*, std::size_t)`.
// libFuzzer calls it LLVMFuzzerTestOneInput, one program per target. The replay builds link
// every target into one program that picks the target by name (replay_main.cpp), so there
// each has a name of its own; they also compile the targets in one unity batch, which is why
// each target's code stands in a namespace of its own (fuzz_<target>).
#ifdef KESTOVAN_FUZZ_REPLAY
#define FUZZ_ENTRY(target) kestovan_fuzz_replay_##target
#else
#define FUZZ_ENTRY(target) LLVMFuzzerTestOneInput
#endif

namespace kestovan::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) {
    std::string shown = base::utf8::debug_quoted(detail.substr(0, 2000));
    std::fprintf(stderr, "  detail: %s\n", shown.c_str());
  }
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text an emitter produced, whether it returns the text or an expected of it; null
// when it refused.
template <class R>
const std::string* text_of(const R& r) {
  if constexpr (std::is_same_v<R, std::string>) {
    return &r;
  } else {
    return r ? &*r : nullptr;
  }
}

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<E, std::string_view>) {
    return std::string(e);
  } else {
    return e.to_string();
  }
}

// Error texts are shown and logged: whatever the input, they are valid UTF-8.
template <class E>
void check_error_text(const E& error) {
  auto text = error_text(error);
  FUZZ_CHECK(base::utf8::is_valid(text), text);
}

// Value equality where NaN equals NaN, so a float that survives a round trip compares equal.
// With `any_order`, map entries may stand in any order (TOML writes a table's plain keys
// before its sub-tables); keys are then matched by value, each entry once.
inline bool same_value(const base::Value& a, const base::Value& b, bool any_order = false) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case base::ValueKind::Float:
      return (std::isnan(a.float_value) && std::isnan(b.float_value)) || a.float_value == b.float_value;
    case base::ValueKind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same_value(a.items[i], b.items[i], any_order)) return false;
      return true;
    case base::ValueKind::Map: {
      if (a.entries.size() != b.entries.size()) return false;
      std::vector<bool> used(b.entries.size(), false);
      for (std::size_t i = 0; i < a.entries.size(); ++i) {
        bool found = false;
        for (std::size_t j = any_order ? 0 : i; j < (any_order ? b.entries.size() : i + 1) && !found; ++j) {
          if (used[j] || !same_value(a.entries[i].first, b.entries[j].first, any_order) ||
              !same_value(a.entries[i].second, b.entries[j].second, any_order))
            continue;
          used[j] = found = true;
        }
        if (!found) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace kestovan::fuzz
