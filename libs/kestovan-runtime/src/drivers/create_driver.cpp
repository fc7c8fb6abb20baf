#include "kestovan/runtime/drivers/create_driver.hpp"

#include <fmt/format.h>

#include "drivers/provider_table.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/env.hpp"

namespace kestovan::runtime::drivers {

namespace {

llm::LlmError not_built(std::string_view provider, std::string_view kind) {
  return llm::LlmError::api(
      0, fmt::format("The {} driver for provider '{}' is not available in this build", kind, provider));
}

std::string ascii_trim_lower(std::string_view s) { return base::ascii_lower(base::utf8::trim(s)); }

// The inference-service stack: provider "plixlang" with a "plixlang" model.
// Placeholder for the inference-service client's own planner-mode rules; replace with them.
bool plixlang_native_infer_stack(std::string_view provider, std::string_view model) {
  auto m = ascii_trim_lower(model);
  return ascii_trim_lower(provider) == "plixlang" && (m == "plixlang" || m.starts_with("plixlang/"));
}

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
  {
    std::string model = c.model.value_or("plixlang");
    if (plixlang_native_infer_stack(p, model) && (env_var_nonempty("TESSIK_NATIVE_INFER_URL") || c.base_url))
      return std::unexpected(not_built(p, "inference-service"));
  }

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
