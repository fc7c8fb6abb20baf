// Turns one driver configuration into one shared driver of the right wire protocol, or an
// error with a fixed message saying what to configure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

inline constexpr std::string_view kDriverUserAgent = "duskwell/0.3.48";

std::expected<llm::LlmDriverPtr, llm::LlmError> create_driver(const DriverConfig& config);

// The configuration's shared client, else a new one with the drivers' user agent.
base::HttpClient http_client_for_driver(const DriverConfig& config);

// The answer to the device-authorization request of the GitHub Copilot login (OAuth 2.0
// device authorization grant). The login flow itself belongs to the HTTP API.
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;  // seconds
  std::uint64_t interval = 0;    // seconds between two polls
  static constexpr std::string_view record_name = "DeviceCodeResponse";
  static constexpr auto fields =
      base::record_fields(base::field("device_code", &DeviceCodeResponse::device_code).required(),
                          base::field("user_code", &DeviceCodeResponse::user_code).required(),
                          base::field("verification_uri", &DeviceCodeResponse::verification_uri).required(),
                          base::field("expires_in", &DeviceCodeResponse::expires_in).required(),
                          base::field("interval", &DeviceCodeResponse::interval).required());
  friend bool operator==(const DeviceCodeResponse&, const DeviceCodeResponse&) = default;
};

// Reads the JSON body; members of other names are ignored.
std::expected<DeviceCodeResponse, base::DecodeError> read_device_code_response(std::string_view json);

}  // namespace kestovan::runtime::drivers
