#pragma once
// The error of the kernel's own operations: the shared error passed through unchanged, so
// callers above the kernel show the same texts wherever an error arose, plus the one
// failure that only the kernel has.

#include <fmt/core.h>

#include <expected>
#include <ostream>
#include <string>
#include <system_error>
#include <variant>

#include "kestovan/types/error.hpp"

namespace kestovan::kernel {

class KernelError {
 public:
  struct BootFailed {
    std::string message;
    friend bool operator==(const BootFailed&, const BootFailed&) = default;
  };

  // Any shared error converts implicitly, so kernel code propagates it without mapping.
  KernelError(types::DuskwellError e) : value_(std::move(e)) {}  // NOLINT: implicit by design
  KernelError(BootFailed b) : value_(std::move(b)) {}            // NOLINT: implicit by design

  static KernelError boot_failed(std::string message) { return BootFailed{std::move(message)}; }

  bool is_boot_failed() const { return std::holds_alternative<BootFailed>(value_); }
  // The wrapped shared error, or null for a boot failure.
  const types::DuskwellError* duskwell() const { return std::get_if<types::DuskwellError>(&value_); }

  // The wrapped error's own text, or "Boot failed: {}".
  std::string to_string() const;
  // "Duskwell(<the shared error's debug form>)" or "BootFailed(\"...\")".
  std::string debug_string() const;
  // The underlying system error of a wrapped I/O error; empty otherwise.
  std::error_code source() const;

  friend bool operator==(const KernelError&, const KernelError&) = default;

 private:
  std::variant<types::DuskwellError, BootFailed> value_;
};

template <class T>
using KernelResult = std::expected<T, KernelError>;

inline std::ostream& operator<<(std::ostream& os, const KernelError& e) { return os << e.to_string(); }

}  // namespace kestovan::kernel

template <>
struct fmt::formatter<kestovan::kernel::KernelError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestovan::kernel::KernelError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
