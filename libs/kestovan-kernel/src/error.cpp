#include "kestovan/kernel/error.hpp"

#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

std::string KernelError::to_string() const {
  if (const auto* e = duskwell()) return e->to_string();
  return "Boot failed: " + std::get<BootFailed>(value_).message;
}

std::string KernelError::debug_string() const {
  if (const auto* e = duskwell()) return "Duskwell(" + e->debug_string() + ")";
  return "BootFailed(" + base::utf8::debug_quoted(std::get<BootFailed>(value_).message) + ")";
}

std::error_code KernelError::source() const {
  if (const auto* e = duskwell(); e && e->kind() == types::DuskwellError::Kind::Io) return e->io_code();
  return {};
}

}  // namespace kestovan::kernel
