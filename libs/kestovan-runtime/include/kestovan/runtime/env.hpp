// Environment reads for credentials and settings. A variable whose value is not valid UTF-8
// counts as unset.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime {

// The value when the variable is set and valid UTF-8 (possibly empty).
std::optional<std::string> env_var(std::string_view name);
// Set, valid UTF-8 and not empty.
bool env_var_nonempty(std::string_view name);
// A positive whole number of milliseconds, else `fallback`.
std::chrono::milliseconds env_millis(std::string_view name, std::chrono::milliseconds fallback);

}  // namespace kestovan::runtime
