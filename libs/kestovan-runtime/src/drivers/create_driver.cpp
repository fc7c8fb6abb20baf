#include "kestovan/runtime/drivers/create_driver.hpp"

#include <fmt/format.h>

#include "drivers/native_infer.hpp"
#include "drivers/provider_table.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/infer/planner_mode.hpp"
#include "kestovan/runtime/env.hpp"

namespace kestovan::runtime::drivers {

namespace {

// "anthropic, gemini, ...": the listed rows of the provider table, in table order.
std::string supported_providers() {
  std::string out;
  for (const auto& row : detail::provider_table()) {
    if (!row.listed) continue;
    if (!out.empty()) out += ", ";
    out += row.ids[0];
  }
  return out;
}

}  // namespace

base::HttpClient http_client_for_driver(const DriverConfig& config) {
  if (config.http_client) return *config.http_client;
  auto client = base::HttpClient::create({.user_agent = std::string(kDriverUserAgent)});
  return client ? *client : base::HttpClient();
}

std::expected<llm::LlmDriverPtr, llm::LlmError> create_driver(const DriverConfig& c) {
  const std::string& p = c.provider;

  for (const auto& row : detail::provider_table())
    if (row.serves(p)) return row.make(c);

  // The inference service.
  if (auto base =
          planner_mode::effective_native_infer_base_url(p, c.base_url, c.model.value_or("plixlang")))
    return std::make_shared<NativeInferDriver>(*base, NativeInferDriver::control_plane_api_key_from_env(),
                                               c.http_client ? *c.http_client : native_infer_http_client());

  // The other providers of the defaults table.
  if (auto d = provider_defaults(p)) return detail::openai_compatible_driver(c, *d);

  // Ids without a row: a custom OpenAI-compatible endpoint when a base URL is given.
  std::string var = base::utf8::to_upper(p);
  for (auto& ch : var)
    if (ch == '-') ch = '_';
  var += "_API_KEY";
  if (c.base_url) {
    std::string key = c.api_key ? *c.api_key : env_var(var).value_or("");
    return detail::openai_driver(c, std::move(key), *c.base_url, false);
  }
  if (env_var_nonempty(var))
    return std::unexpected(llm::LlmError::api(
        0, fmt::format("Provider '{}' has API key ({} is set) but no base_url configured. Add base_url to your "
                       "[default_model] config or set it in [provider_urls].",
                       p, var)));
  return std::unexpected(llm::LlmError::api(
      0, fmt::format("Unknown provider '{}'. Supported: {}. Or set base_url for a custom OpenAI-compatible endpoint.",
                     p, supported_providers())));
}

std::expected<DeviceCodeResponse, base::DecodeError> read_device_code_response(std::string_view json) {
  return base::from_json<DeviceCodeResponse>(json);
}

}  // namespace kestovan::runtime::drivers
