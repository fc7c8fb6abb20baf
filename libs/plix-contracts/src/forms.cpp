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

base::DecodeStatus read_uuid_text(const base::Value& v, base::Uuid& out) {
  if (v.kind != base::ValueKind::String)
    return std::unexpected(std::move(base::invalid_type(v, "a formatted UUID string")).at(v));
  if (auto u = base::Uuid::parse(v.text)) {
    out = *u;
    return {};
  }
  return std::unexpected(std::move(base::custom_error("UUID parsing failed: " + base::utf8::debug_quoted(v.text) +
                                                      " is not 32 hexadecimal digits, hyphenated 8-4-4-4-12, "
                                                      "in braces or behind urn:uuid:"))
                             .at(v));
}

base::DecodeStatus read_uuid_list(const base::Value& v, std::vector<base::Uuid>& out) {
  if (v.kind != base::ValueKind::Array) return std::unexpected(std::move(base::invalid_type(v, "a sequence")).at(v));
  std::vector<base::Uuid> result;
  result.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    base::Uuid u;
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

}  // namespace plix::contracts
