#pragma once
// The one writer of compact JSON text for the system's JSON values: request bodies, stored
// columns, size estimates and signatures all get the same bytes from it.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestovan::base {

// No white space, keys in the value's own order, non-ASCII text as UTF-8 (not \u escapes).
// Invalid UTF-8 in a string is written as U+FFFD, so writing never fails and the text is
// always valid UTF-8.
std::string compact_json(const nlohmann::json& j);
std::string compact_json(const nlohmann::ordered_json& j);

// compact_json(j).size(), counted without writing the text.
std::size_t compact_json_size(const nlohmann::json& j);

}  // namespace kestovan::base
