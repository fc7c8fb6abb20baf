#include "kestovan/base/secret.hpp"

namespace kestovan::base {

void SecretText::wipe() {
  // Volatile stores: the compiler may not drop them as dead writes before the free.
  volatile char* p = value_.data();
  for (std::size_t i = 0; i < value_.size(); ++i) p[i] = 0;
  value_.clear();
}

}  // namespace kestovan::base
