#pragma once
// Support: the diagnostics bundle over the API, copies into Downloads, the support e-mail,
// the external-link allowlist, and the PLIX library-file run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::desktop {

class Shell;
struct ShellSettings;

std::expected<nlohmann::json, std::string> post_support_bundle(std::uint16_t port);
void run_help_bundle_action(Shell& shell, std::uint16_t port);
bool diagnostics_zip_filename_ok(std::string_view name);
std::expected<std::filesystem::path, std::string> validate_support_bundle_path(const std::filesystem::path& home,
                                                                               std::string_view path);
// A file the agent system keeps secret (keys, vault, credentials, tokens): never copied out.
bool is_secret_home_file(const std::filesystem::path& home, const std::filesystem::path& resolved);
std::expected<nlohmann::json, std::string> copy_diagnostics_to_downloads(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& downloads,
    std::string_view bundle_path);
std::expected<nlohmann::json, std::string> copy_home_file_to_downloads(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& downloads,
    std::string_view relative_path);
std::string support_mailto(const ShellSettings& settings);
std::string percent_encode(std::string_view text);
std::expected<nlohmann::json, std::string> compose_support_email(Shell& shell, std::optional<std::string> bundle_path);

bool external_url_allowed(const ShellSettings& settings, std::string_view url);

struct PlixTryOptions {
  std::string relative_path;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<bool> strict;
};
std::expected<nlohmann::json, std::string> plix_try_library_file(Shell& shell, const PlixTryOptions& options);

// Imports through the file dialog.
std::expected<std::string, std::string> import_agent_toml(Shell& shell);
std::expected<std::string, std::string> import_skill_file(Shell& shell);

}  // namespace kestovan::desktop
