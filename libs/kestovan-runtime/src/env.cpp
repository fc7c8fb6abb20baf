#include "kestovan/runtime/env.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime {

std::optional<std::string> env_var(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  if (!base::utf8::is_valid(value)) return std::nullopt;
  return value;
}

bool env_var_nonempty(std::string_view name) {
  auto v = env_var(name);
  return v && !v->empty();
}

std::chrono::milliseconds env_millis(std::string_view name, std::chrono::milliseconds fallback) {
  auto v = env_var(name);
  if (!v) return fallback;
  const std::string_view text = base::ascii_trim(*v);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0) return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace kestovan::runtime
