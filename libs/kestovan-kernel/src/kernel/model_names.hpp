#pragma once
// Model names as the kernel stores them: without a leading "<provider>/" or "<provider>:".

#include <string>
#include <string_view>

namespace kestovan::kernel::detail {

inline std::string strip_provider_prefix(std::string_view model, std::string_view provider) {
  if (!provider.empty() && model.size() > provider.size() && model.starts_with(provider)) {
    const char sep = model[provider.size()];
    if (sep == '/' || sep == ':') return std::string(model.substr(provider.size() + 1));
  }
  return std::string(model);
}

// A model or provider left to the kernel's default.
inline bool is_default_word(std::string_view s) { return s.empty() || s == "default"; }

// Overwrites a secret's bytes before the string lets go of them.
inline void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace kestovan::kernel::detail
