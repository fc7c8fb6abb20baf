#include "kestovan/runtime/env.hpp"

#include <cstdlib>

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

}  // namespace kestovan::runtime
