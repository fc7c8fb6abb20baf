#include "kestovan/base/record_forms.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace kestovan::base {

namespace {

template <class F>
std::string shortest_text(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f);
  std::string s(buf.data(), res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

thread_local unsigned empty_object_enum_scopes = 0;

}  // namespace

EmptyObjectEnumScope::EmptyObjectEnumScope() { ++empty_object_enum_scopes; }
EmptyObjectEnumScope::~EmptyObjectEnumScope() { --empty_object_enum_scopes; }
bool detail::empty_object_enums_active() { return empty_object_enum_scopes != 0; }

double f32_shortest_as_double(float f) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f);
  if (res.ec != std::errc()) return static_cast<double>(f);
  double d = 0;
  if (std::from_chars(buf.data(), res.ptr, d).ec != std::errc()) return static_cast<double>(f);
  return d;
}

Value write_f32(const float& f, const WriteCtx&) {
  if (!std::isfinite(f)) return Value::nil();
  return Value::from_double(f32_shortest_as_double(f));
}

Value write_f32_shortest(const float& f, const WriteCtx&) {
  if (!std::isfinite(f)) return Value::nil();
  // The text writers print the double; the JSON value and MessagePack narrow it back to the
  // same float first.
  Value v = Value::from_double(f32_shortest_as_double(f));
  v.single_precision = true;
  return v;
}

Value write_opt_f32_shortest(const std::optional<float>& f, const WriteCtx& ctx) {
  if (!f) return Value::nil();
  return write_f32_shortest(*f, ctx);
}

DecodeStatus read_finite_f32(const Value& v, float& out) {
  float f = 0;
  if (auto r = Codec<float>::read(v, f); !r) return r;
  if (!std::isfinite(f)) return std::unexpected(std::move(invalid_value(v, "a finite f32")).at(v));
  out = f;
  return {};
}

DecodeStatus read_opt_finite_f32(const Value& v, std::optional<float>& out) {
  if (v.is_nil()) {
    out.reset();
    return {};
  }
  float f = 0;
  if (auto r = read_finite_f32(v, f); !r) return r;
  out = f;
  return {};
}

DecodeStatus read_uuid_text(const Value& v, Uuid& out) {
  if (v.kind != ValueKind::String) return std::unexpected(std::move(invalid_type(v, "a formatted UUID string")).at(v));
  if (auto u = Uuid::parse(v.text)) {
    out = *u;
    return {};
  }
  return std::unexpected(std::move(custom_error("UUID parsing failed: " + utf8::debug_quoted(v.text) +
                                                " is not 32 hexadecimal digits, hyphenated 8-4-4-4-12, "
                                                "in braces or behind urn:uuid:"))
                             .at(v));
}

DecodeStatus read_uuid_list(const Value& v, std::vector<Uuid>& out) {
  if (v.kind != ValueKind::Array) return std::unexpected(std::move(invalid_type(v, "a sequence")).at(v));
  std::vector<Uuid> result;
  result.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    Uuid u;
    if (auto r = read_uuid_text(v.items[i], u); !r) return std::unexpected(std::move(r.error()).under_index(i));
    result.push_back(u);
  }
  out = std::move(result);
  return {};
}

std::string f32_text(float f) { return shortest_text(f); }
std::string f64_text(double f) { return shortest_text(f); }

std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace kestovan::base
