// The record every LLM driver is built from, and the static knowledge that goes with it: the
// provider-defaults table, start-up detection of a usable provider, and the endpoint a
// configuration effectively reaches (what the driver cache compares).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/http_client.hpp"

namespace kestovan::runtime::drivers {

struct DriverConfig {
  std::string provider;                 // matched exactly; the cache compares it lower-cased
  std::optional<std::string> api_key;   // absent: read the provider's key variable
  std::optional<std::string> base_url;  // for "claude-code" / "qwen-code": the tool's path
  std::optional<base::HttpClient> http_client;
  std::optional<std::string> model;
  bool skip_permissions = false;
};

struct ProviderDefaults {
  std::string_view base_url;     // may be empty
  std::string_view api_key_env;  // may be empty
  bool key_required = false;
};

struct DetectedProvider {
  std::string_view provider;
  std::string_view model;
  std::string_view env_var;  // the variable that was found (never its value)
};

// Exact, case-sensitive lookup; allocates nothing.
std::optional<ProviderDefaults> provider_defaults(std::string_view provider);
std::optional<DetectedProvider> detect_available_provider();
std::string effective_base_url_for_cache(const DriverConfig& config);
bool opencode_go_model_uses_anthropic_messages(std::string_view model);
std::string opencode_go_anthropic_base_url(std::string_view base_url);

}  // namespace kestovan::runtime::drivers
