#include "kestovan/base/record.hpp"

namespace kestovan::base {

DecodeStatus Codec<nlohmann::json>::read(const Value& v, nlohmann::json& out) {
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
