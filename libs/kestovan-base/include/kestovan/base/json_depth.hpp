#pragma once
// How deeply JSON may nest. Readers refuse deeper text instead of exhausting the stack, and
// values from models, tools or users are measured before they are copied, stored or
// rendered by code that recurses.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace kestovan::base {

// The one nesting bound of every value form (JSON, TOML, MessagePack), so whatever one reader
// accepts the others read back once written; it is TOML's, whose reader takes no more nested
// arrays. Where a format or a stored marker fixes another number, that number is passed instead.
inline constexpr std::size_t kValueDepthLimit = 256;
inline constexpr std::size_t kJsonDepthLimit = kValueDepthLimit;

// The most values json_depth looks at by default.
inline constexpr std::uint64_t kJsonDepthNodeLimit = 100000;

// The depth of `j`: a scalar or empty container is 1, each level of arrays or objects adds
// one. Measured with a heap stack, so any depth is safe; a value of more than `max_nodes`
// values gives nothing.
std::optional<std::uint64_t> json_depth(const nlohmann::json& j, std::uint64_t max_nodes = kJsonDepthNodeLimit);

// Whether `j` nests deeper than `limit`, or is too large to measure.
bool json_too_deep(const nlohmann::json& j, std::uint64_t limit = kJsonDepthLimit,
                   std::uint64_t max_nodes = kJsonDepthNodeLimit);

// How deeply the arrays and objects of `j` nest (0 for a scalar, 1 for an empty array), at
// any size; walks with a heap stack.
std::size_t json_nesting(const nlohmann::json& j);

// How deeply the arrays and objects of JSON text nest (0 for a scalar, 1 for "[]"), counted
// over the brackets outside strings without parsing. Exact for valid JSON; for other text it
// counts every unclosed bracket, so it never says less than a parser would meet.
std::size_t json_text_nesting(std::string_view text);

// Whether JSON text nests its arrays and objects deeper than `limit`: readers of outside text
// refuse it before building a value that later code would walk by recursion.
inline bool json_text_too_deep(std::string_view text, std::size_t limit = kValueDepthLimit) {
  return json_text_nesting(text) > limit;
}

}  // namespace kestovan::base
