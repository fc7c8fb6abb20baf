#pragma once
// Errors of the record readers. The message texts are the system's fixed reader texts;
// the key path and source position are added as the error travels out of nested records.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/value.hpp"

namespace kestovan::base {

struct DecodeError {
  std::string message;            // e.g. "missing field `name`"
  std::vector<std::string> path;  // outermost key first; list indices as "[3]"
  SourcePos pos;                  // of the offending value, where the source gives one

  // The path joined with dots, indices attached: "model.fallbacks[1].provider".
  std::string key_path() const;
  // The message, then " for key `path`" and " at line L column C" where known.
  std::string to_string() const;

  // Adds an outer key in front of the path (used while unwinding).
  DecodeError&& under(std::string key) &&;
  DecodeError&& under_index(std::size_t index) &&;
  DecodeError&& at(const Value& v) &&;  // sets the position if none is set yet

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

using DecodeStatus = std::expected<void, DecodeError>;

// The reader's fixed texts.
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
// `expected` lists the accepted texts; they are shown in backticks: one alone, two joined
// by "or", three or more after "one of " separated by ", ".
DecodeError unknown_variant(std::string_view text, std::span<const std::string_view> expected);
DecodeError unknown_variant(std::string_view text, std::initializer_list<std::string_view> expected);
DecodeError invalid_type(const Value& met, std::string_view expected);
DecodeError invalid_value(const Value& met, std::string_view expected);
DecodeError invalid_length(std::size_t len, std::string_view expected);
DecodeError custom_error(std::string message);
DecodeError from_parse_error(const ParseError& e);

// How a met value is described inside "invalid type: {}, expected {}":
// boolean `true`, integer `5`, floating point `1.5`, string "abc", byte array, null,
// sequence, map.
std::string describe_value(const Value& v);
// The backticked list of accepted texts used by unknown_variant.
std::string expected_list(std::span<const std::string_view> names);

}  // namespace kestovan::base
