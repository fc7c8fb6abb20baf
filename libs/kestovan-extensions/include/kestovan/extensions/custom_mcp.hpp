#pragma once
// The rules for integration payloads from the dashboard: a custom MCP server definition, and
// the values given when an integration is installed.

#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "kestovan/extensions/error.hpp"
#include "kestovan/extensions/integration.hpp"

namespace kestovan::extensions {

using FieldErrors = std::map<std::string, std::string>;

struct CustomMcpPayload {
  IntegrationTemplate tpl;
  std::map<std::string, std::string> secret_values;
  std::map<std::string, std::string> plain_values;
};

// Every problem under its field path, or the template with its secret and plain values.
std::expected<CustomMcpPayload, FieldErrors> parse_custom_mcp_payload(const nlohmann::json& payload);
std::expected<void, std::string> validate_custom_id_slug(std::string_view id);
// Keys of `env` and `config` must be declared variables of the template or "allowed_paths".
std::expected<void, ExtensionError> validate_user_supplied_keys(const IntegrationTemplate& tpl, std::string_view id,
                                                                const std::map<std::string, std::string>& env,
                                                                const std::map<std::string, std::string>& config);
FieldErrors integration_payload_field_errors(const IntegrationTemplate& tpl, std::string_view id,
                                             const std::map<std::string, std::string>& env,
                                             const std::map<std::string, std::string>& config);

}  // namespace kestovan::extensions
