#pragma once
// The one writer of compact JSON text for the system's JSON values: request bodies, stored
// columns, size estimates and signatures all get the same bytes from it.

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestovan::base {

// No white space, keys in the value's own order, non-ASCII text as UTF-8 (not \u escapes).
// Invalid UTF-8 in a string is written as U+FFFD, so writing never fails and the text is
// always valid UTF-8.
std::string compact_json(const nlohmann::json& j);
std::string compact_json(const nlohmann::ordered_json& j);

// Appends `s` as a JSON string exactly as compact_json writes one: the quote, the backslash and
// the characters below U+0020 escaped (\b \t \n \f \r by name, the rest as \u00xx), every
// other byte as it is; invalid UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// compact_json(j).size(), counted without writing the text.
std::size_t compact_json_size(const nlohmann::json& j);

}  // namespace kestovan::base
