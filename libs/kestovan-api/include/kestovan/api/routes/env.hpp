#pragma once
// Readers of environment switches and durations, for tuning values of the API.

#include <chrono>
#include <string>

namespace kestovan::api {

// True when the variable, trimmed of white space and with ASCII letters in lower case, is
// "1", "on", "yes" or "true". Unset, not UTF-8, or anything else: false.
bool env_flag_truthy(const std::string& name);

// The variable as whole seconds: an optional "+" and decimal digits, nothing else (no
// white space), at most 2^64-1. Unset, unparsable or 0 gives the default.
std::chrono::seconds env_duration_secs(const std::string& name, std::chrono::seconds default_value);

}  // namespace kestovan::api
