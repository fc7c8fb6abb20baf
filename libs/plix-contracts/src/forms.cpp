#include "plix/contracts/forms.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

namespace plix::contracts {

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

}  // namespace

double f32_as_shortest_double(float f) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f);
  double d = 0;
  std::from_chars(buf.data(), res.ptr, d);
  return d;
}

base::Value write_f32(const float& f, const base::WriteCtx&) {
  if (!std::isfinite(f)) return base::Value::nil();
  return base::Value::from_float(f);
}

void shorten_f32(base::Value& v) {
  if (v.kind == base::ValueKind::Float && v.single_precision) {
    v.float_value = f32_as_shortest_double(static_cast<float>(v.float_value));
    v.single_precision = false;
  }
  for (auto& item : v.items) shorten_f32(item);
  for (auto& [key, value] : v.entries) shorten_f32(value);
}

base::Value write_opt_f32(const std::optional<float>& f, const base::WriteCtx& ctx) {
  if (!f) return base::Value::nil();
  return write_f32(*f, ctx);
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

}  // namespace plix::contracts
