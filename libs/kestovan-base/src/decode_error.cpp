#include "kestovan/base/decode_error.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::base {

std::string DecodeError::key_path() const {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty() && !p.starts_with('[')) out += '.';
    out += p;
  }
  return out;
}

std::string DecodeError::to_string() const {
  std::string out = message;
  if (!path.empty()) out += fmt::format(" for key `{}`", key_path());
  if (pos.line != 0) out += fmt::format(" at line {} column {}", pos.line, pos.column);
  return out;
}

DecodeError&& DecodeError::under(std::string key) && {
  path.insert(path.begin(), std::move(key));
  return std::move(*this);
}

DecodeError&& DecodeError::under_index(std::size_t index) && {
  path.insert(path.begin(), fmt::format("[{}]", index));
  return std::move(*this);
}

DecodeError&& DecodeError::at(const Value& v) && {
  if (pos.line == 0) pos = v.pos;
  return std::move(*this);
}

DecodeError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name), {}, {}}; }

DecodeError duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name), {}, {}}; }

std::string expected_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

DecodeError unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  // The text may come from outside as raw bytes; keep the message valid UTF-8.
  return {fmt::format("unknown variant `{}`, expected {}", utf8::sanitize(text), expected_list(expected)), {}, {}};
}

DecodeError unknown_variant(std::string_view text, std::initializer_list<std::string_view> expected) {
  return unknown_variant(text, std::span<const std::string_view>(expected.begin(), expected.size()));
}

namespace {
// JSON has no text for NaN and the infinities; an error shows them as such, not as "null".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return nlohmann::json(d).dump();
}
}  // namespace

std::string describe_value(const Value& v) {
  switch (v.kind) {
    case ValueKind::Nil:
      return "null";
    case ValueKind::Bool:
      return fmt::format("boolean `{}`", v.boolean);
    case ValueKind::Int:
      return fmt::format("integer `{}`", v.int_value);
    case ValueKind::UInt:
      return fmt::format("integer `{}`", v.uint_value);
    case ValueKind::Float:
      return fmt::format("floating point `{}`", float_text(v.float_value));
    case ValueKind::String:
      return fmt::format("string {}", compact_json(nlohmann::json(v.text)));
    case ValueKind::Binary:
      return "byte array";
    case ValueKind::Ext:
      return "extension value";
    case ValueKind::DateTime:
      return fmt::format("datetime `{}`", v.text);
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Map:
      return "map";
  }
  return "value";
}

DecodeError invalid_type(const Value& met, std::string_view expected) {
  DecodeError e{fmt::format("invalid type: {}, expected {}", describe_value(met), expected), {}, {}};
  return std::move(e).at(met);
}

DecodeError invalid_value(const Value& met, std::string_view expected) {
  DecodeError e{fmt::format("invalid value: {}, expected {}", describe_value(met), expected), {}, {}};
  return std::move(e).at(met);
}

DecodeError invalid_length(std::size_t len, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", len, expected), {}, {}};
}

DecodeError custom_error(std::string message) { return {std::move(message), {}, {}}; }

DecodeError from_parse_error(const ParseError& e) { return {e.message, {}, e.pos}; }

}  // namespace kestovan::base
