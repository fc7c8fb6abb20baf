#pragma once
// Field readers for hand-written manifest fields that should still load from a loose
// shape: a list field given a string, a map field given an array, a shell policy given as
// one mode word. Plug them into a record with `base::field(...).reader(&vec_lenient<T>)`.
// Writing is unaffected: lists are written as arrays, maps as tables, policies in full.

#include <optional>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::types {

inline constexpr std::string_view kVecLenientExpected = "a sequence (any other value defaults to an empty list)";
inline constexpr std::string_view kMapLenientExpected = "a map (any other value defaults to an empty map)";
inline constexpr std::string_view kExecPolicyLenientExpected =
    "a string shorthand (\"allow\", \"deny\", \"full\", \"allowlist\") or an ExecPolicy table";

// An array is read element by element (the first bad element fails the field); bin and
// ext values fail; every other kind gives an empty list.
template <class T>
base::DecodeStatus vec_lenient(const base::Value& v, std::vector<T>& out) {
  using base::ValueKind;
  switch (v.kind) {
    case ValueKind::Array:
      return base::Codec<std::vector<T>>::read(v, out);
    case ValueKind::Binary:
    case ValueKind::Ext:
      return std::unexpected(base::invalid_type(v, kVecLenientExpected));
    default:
      out.clear();
      return {};
  }
}

// A table is read entry by entry (a later duplicate key replaces the earlier value; the
// first bad key or value fails the field); bin and ext values fail; every other kind,
// a TOML date-time included, gives an empty map.
template <class M>
base::DecodeStatus map_lenient(const base::Value& v, M& out) {
  using base::ValueKind;
  switch (v.kind) {
    case ValueKind::Map:
      return base::Codec<M>::read(v, out);
    case ValueKind::Binary:
    case ValueKind::Ext:
      return std::unexpected(base::invalid_type(v, kMapLenientExpected));
    default:
      out.clear();
      return {};
  }
}

// A mode word in any letter case gives the default policy with that mode; a table is read
// as the full policy with missing fields at their defaults; nil gives no policy.
base::DecodeStatus exec_policy_lenient(const base::Value& v, std::optional<ExecPolicy>& out);

}  // namespace kestovan::types
