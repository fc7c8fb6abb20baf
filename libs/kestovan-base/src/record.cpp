#include "kestovan/base/record.hpp"

#include <nlohmann/json.hpp>

namespace kestovan::base {

namespace detail {

namespace {
thread_local unsigned toml_document_reads = 0;
}  // namespace

TomlBoundsScope::TomlBoundsScope(bool enable) : enabled_(enable) {
  if (enabled_) ++toml_document_reads;
}

TomlBoundsScope::~TomlBoundsScope() {
  if (enabled_) --toml_document_reads;
}

bool toml_bounds_active() { return toml_document_reads != 0; }

}  // namespace detail

namespace {

// A JSON value inside a record must be one the system can write again: text in UTF-8 (as
// string fields are checked), keys that are text, and inside a TOML document nothing TOML
// cannot hold.
DecodeStatus check_json_value(const Value& v) {
  switch (v.kind) {
    case ValueKind::String:
    case ValueKind::DateTime:
      if (!utf8::is_valid(v.text)) return std::unexpected(invalid_value(v, "a string"));
      return {};
    case ValueKind::UInt:
      if (v.uint_value > static_cast<std::uint64_t>(INT64_MAX) && detail::toml_bounds_active())
        return std::unexpected(invalid_value(v, "an integer " + std::string(detail::kTomlIntegerBound)));
      return {};
    case ValueKind::Float:
      if (!std::isfinite(v.float_value) && detail::toml_bounds_active())
        return std::unexpected(invalid_value(v, "a finite number"));
      return {};
    case ValueKind::Array:
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (auto r = check_json_value(v.items[i]); !r) return std::unexpected(std::move(r.error()).under_index(i));
      }
      return {};
    case ValueKind::Map:
      for (const auto& [k, val] : v.entries) {
        if (k.kind != ValueKind::String) return std::unexpected(invalid_type(k, "a string"));
        if (!utf8::is_valid(k.text)) return std::unexpected(invalid_value(k, "a string"));
        if (auto r = check_json_value(val); !r) return std::unexpected(std::move(r.error()).under(k.text));
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

DecodeStatus Codec<nlohmann::json>::read(const Value& v, nlohmann::json& out) {
  if (auto r = check_json_value(v); !r) return r;
  auto j = base::to_json_value(v);
  if (!j) return std::unexpected(invalid_type(v, "a JSON value"));
  out = std::move(*j);
  return {};
}

DecodeStatus Codec<Bytes>::read(const Value& v, Bytes& out) {
  if (v.kind == ValueKind::Binary || v.kind == ValueKind::String) {
    out.assign(v.text.begin(), v.text.end());
    return {};
  }
  if (v.kind == ValueKind::Array) {
    Bytes result;
    result.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      std::uint8_t b = 0;
      if (auto r = Codec<std::uint8_t>::read(v.items[i], b); !r)
        return std::unexpected(std::move(r.error()).under_index(i));
      result.push_back(b);
    }
    out = std::move(result);
    return {};
  }
  return std::unexpected(invalid_type(v, "a byte array"));
}

}  // namespace kestovan::base
