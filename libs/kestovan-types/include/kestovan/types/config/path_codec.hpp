#pragma once
// File-system paths in records: read from strings, written as their text.
// (Kept here until the record layer carries a path codec of its own.)

#include <filesystem>

#include "kestovan/base/record.hpp"

namespace kestovan::base {

template <>
struct Codec<std::filesystem::path> {
  static DecodeStatus read(const Value& v, std::filesystem::path& out) {
    if (v.kind != ValueKind::String) return std::unexpected(invalid_type(v, "path string"));
    out = std::filesystem::path(v.text);
    return {};
  }
  static Value write(const std::filesystem::path& p, const WriteCtx&) { return Value::from_string(p.string()); }
};

}  // namespace kestovan::base
