#include "kestovan/types/orchestration_trace.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "kestovan/base/record_forms.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

namespace {

// Shortest round-trip text of a float, integral values with ".0", magnitudes outside
// [1e-4, 1e16) in exponent form ("1e16", "1.5e-7").
template <class F>
std::string debug_float(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  const F mag = std::fabs(x);
  if (x == 0 || (mag >= static_cast<F>(1e-4) && mag < static_cast<F>(1e16))) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  int exponent = std::atoi(s.c_str() + e + 1);
  return mantissa + "e" + std::to_string(exponent);
}

std::string debug_value(const std::string& s) { return base::utf8::debug_quoted(s); }
std::string debug_value(const AgentId& id) { return id.debug_string(); }
std::string debug_value(std::uint64_t n) { return std::to_string(n); }
std::string debug_value(std::uint32_t n) { return std::to_string(n); }
std::string debug_value(double d) { return debug_float(d); }
std::string debug_value(float f) { return debug_float(f); }
template <class T>
std::string debug_value(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_value(list[i]);
  }
  return out + "]";
}

template <class V>
std::string debug_variant(const V& v) {
  std::string out(V::record_name);
  out += " { ";
  bool first = true;
  base::detail::for_each_field<V>([&](const auto& f, auto) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    out += debug_value(v.*(f.member));
  });
  return out + " }";
}

void widen_single_floats(base::Value& v) {
  if (v.kind == base::ValueKind::Float && v.single_precision)
    v.float_value = static_cast<double>(static_cast<float>(v.float_value));
  for (auto& item : v.items) widen_single_floats(item);
  for (auto& [k, val] : v.entries) widen_single_floats(val);
}

}  // namespace

namespace trace_detail {

base::Value write_f32_shortest(const float& f, const base::WriteCtx& ctx) {
  if (!std::isfinite(f)) return base::Value::from_float(f);
  return base::write_f32_shortest(f, ctx);
}

}  // namespace trace_detail

std::string TraceEventType::debug_string() const {
  return std::visit([](const auto& v) { return debug_variant(v); }, value);
}

nlohmann::json trace_event_json_value(const OrchestrationTraceEvent& event) {
  base::Value v = base::to_value(event, base::Format::Json);
  widen_single_floats(v);
  auto j = base::to_json_value(v);
  return j ? std::move(*j) : nlohmann::json();
}

}  // namespace kestovan::types

namespace kestovan::base {

Value Codec<types::TraceEventType>::write(const types::TraceEventType& t, const WriteCtx& ctx) {
  return write_tagged(t, ctx);
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD_WRITER(kestovan::types::OrchestrationTraceEvent);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::OrchestrationTraceSummary);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::OrchestrationTraceCostLine);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::OrchestrationTraceCostSummary);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::OrchestrationQuotaSnapshot);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::OrchestrationQuotaTreeNode);
