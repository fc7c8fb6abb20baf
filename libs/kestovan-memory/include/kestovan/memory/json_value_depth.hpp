#pragma once
// Depth guards for JSON that came from models, tools or users, applied before it is stored,
// streamed or rendered.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "kestovan/base/json_depth.hpp"

namespace kestovan::memory::json_value_depth {

// Stricter than base::kJsonDepthLimit: the stored marker names this number, so it stays.
inline constexpr std::uint64_t kMaxJsonDepth = 48;
inline constexpr std::uint64_t kMaxJsonNodes = base::kJsonDepthNodeLimit;

// Depth of a parsed value: the root is 1, each array element or member value one more.
// Walks with a heap stack; past kMaxJsonNodes values it stops and answers kMaxJsonDepth + 1.
std::uint64_t json_value_max_depth(const nlohmann::json& value);

// Bracket nesting of raw text, ignoring brackets inside strings; the text need not be JSON.
std::uint64_t raw_json_bracket_nesting_depth(std::string_view text);

// A deep copy, or the marker object when the value is deeper than kMaxJsonDepth.
nlohmann::json clone_json_value_within_depth_limit(const nlohmann::json& value);

// {"max_depth_allowed":48,"truncation":"json_depth_exceeded"}
nlohmann::json depth_exceeded_marker();

}  // namespace kestovan::memory::json_value_depth
