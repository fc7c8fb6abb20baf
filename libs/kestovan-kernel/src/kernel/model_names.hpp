#pragma once
// Small helpers of the kernel's model and credential handling.

#include <string>
#include <string_view>

namespace kestovan::kernel::detail {

// A model or provider left to the kernel's default.
inline bool is_default_word(std::string_view s) { return s.empty() || s == "default"; }

// Overwrites a secret's bytes before the string lets go of them.
inline void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace kestovan::kernel::detail
