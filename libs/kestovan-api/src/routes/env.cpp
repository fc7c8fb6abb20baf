#include "kestovan/api/routes/env.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::api {

namespace {

const char* env_utf8(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !base::utf8::is_valid(v)) return nullptr;
  return v;
}

}  // namespace

bool env_flag_truthy(const std::string& name) {
  const char* raw = env_utf8(name);
  if (!raw) return false;
  auto v = base::ascii_lower(base::utf8::trim(raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::chrono::seconds env_duration_secs(const std::string& name, std::chrono::seconds default_value) {
  const char* raw = env_utf8(name);
  if (!raw) return default_value;
  std::string_view v(raw);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return default_value;
  std::uint64_t secs = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || ptr != v.data() + v.size() || secs == 0) return default_value;
  // std::chrono::seconds holds a signed count; larger values are clamped, never wrapped.
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs > kMax ? kMax : secs));
}

}  // namespace kestovan::api
