#pragma once
// The local Hermes peer: where its configuration file lives ("a2a.json" in the Hermes home
// folder), what it says, and whether an agent card's endpoint is the same origin as the
// configured base URL. The file is only read.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestovan::runtime::a2a {

enum class HermesSendBinding { Auto, KestovanJsonRpc, A2aHttp };

std::string_view hermes_binding_name(HermesSendBinding binding);

struct HermesA2aConfig {
  std::string base_url;  // trimmed, trailing "/" removed
  std::filesystem::path path;
  HermesSendBinding send_binding = HermesSendBinding::Auto;
};

// $HERMES_HOME when set and not blank, else ~/.hermes, else ./.hermes.
std::filesystem::path hermes_root();
std::filesystem::path hermes_a2a_config_path();

// Success, or why the base URL is refused.
std::expected<void, std::string> validate_hermes_base_url(std::string_view base_url);

std::expected<HermesA2aConfig, std::string> load_hermes_a2a_config();

// Same scheme, host and port (explicit or the scheme's default).
std::expected<void, std::string> assert_hermes_rpc_matches_base(std::string_view base_url, std::string_view card_url);

}  // namespace kestovan::runtime::a2a
