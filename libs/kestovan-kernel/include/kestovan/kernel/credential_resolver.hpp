#pragma once
// Where the kernel's secrets come from. Every key lookup of boot and of later kernel
// operations goes through the one resolver. In this build it reads the process
// environment only; the encrypted vault and the dotenv file join it when the integrations
// library exists.

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::kernel {

class CredentialResolver {
 public:
  // The variable's value when it is set and valid UTF-8 (possibly empty); never logged.
  std::optional<std::string> resolve(std::string_view name) const;
};

}  // namespace kestovan::kernel
