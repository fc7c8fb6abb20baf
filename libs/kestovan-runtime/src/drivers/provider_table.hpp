#pragma once
// The providers create_driver knows by name, one row each. Adding a provider adds a row (and
// its factory) in provider_table.cpp and touches nothing else.

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers::detail {

using DriverResult = std::expected<llm::LlmDriverPtr, llm::LlmError>;

struct ProviderRow {
  std::array<std::string_view, 3> ids;  // the provider ids the row serves, matched exactly
  bool listed;                          // named, by its first id, in the "Supported: ..." text
  DriverResult (*make)(const DriverConfig&);

  bool serves(std::string_view provider) const {
    for (auto id : ids)
      if (!id.empty() && id == provider) return true;
    return false;
  }
};

// In the order the "Supported: ..." text names them.
std::span<const ProviderRow> provider_table();

// An OpenAI chat-completions driver on the configuration's client (Azure layout when `azure`).
DriverResult openai_driver(const DriverConfig& config, std::string key, std::string base_url, bool azure);
// An OpenAI-compatible driver for a provider of the defaults table: its URL unless the
// configuration gives one, its key variable unless the configuration gives a key.
DriverResult openai_compatible_driver(const DriverConfig& config, const ProviderDefaults& defaults);

}  // namespace kestovan::runtime::drivers::detail
