#pragma once
// Overwriting secrets before their memory goes back to the allocator.

#include <string>

namespace kestovan::extensions::detail {

inline void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace kestovan::extensions::detail
