#pragma once
// Small text helpers shared by the compressor's files.

#include <string>
#include <string_view>
#include <vector>

namespace plix::compression::detail {

bool contains(std::string_view hay, std::string_view needle);
// Non-overlapping occurrences.
std::size_t count_occurrences(std::string_view hay, std::string_view needle);

}  // namespace plix::compression::detail
