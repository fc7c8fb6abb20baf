// Turns one driver configuration into one shared driver of the right wire protocol, or an
// error with a fixed message saying what to configure.
#pragma once

#include <expected>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

inline constexpr std::string_view kDriverUserAgent = "duskwell/0.3.48";

std::expected<llm::LlmDriverPtr, llm::LlmError> create_driver(const DriverConfig& config);

// The configuration's shared client, else a new one with the drivers' user agent.
base::HttpClient http_client_for_driver(const DriverConfig& config);


}  // namespace kestovan::runtime::drivers
