#pragma once
// Features of a mission: the identifier (the feature record itself comes with the feature
// module's growth).

#include <string>

#include "kestovan/base/record.hpp"
#include "plix/contracts/forms.hpp"

namespace plix::contracts {

// Free text, compared byte for byte.
struct FeatureId {
  std::string value;
  friend bool operator==(const FeatureId&, const FeatureId&) = default;
};

template <>
struct TextForm<FeatureId> {
  static void append(std::string& out, const FeatureId& id) {
    out += "FeatureId(";
    out += base::utf8::debug_quoted(id.value);
    out += ')';
  }
};

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct Codec<plix::contracts::FeatureId> {
  static DecodeStatus read(const Value& v, plix::contracts::FeatureId& out) {
    return Codec<std::string>::read(v, out.value);
  }
  static Value write(const plix::contracts::FeatureId& id, const WriteCtx&) { return Value::from_string(id.value); }
};
}  // namespace kestovan::base
