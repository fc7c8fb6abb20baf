#pragma once
// Freedesktop conventions shared by both platforms: the per-user folders and the XDG
// autostart entry that launches the application at login.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestovan::desktop::xdg {

std::filesystem::path config_home();  // XDG_CONFIG_HOME, else ~/.config
std::expected<std::filesystem::path, std::string> app_config_dir(const std::string& app_id);
std::optional<std::filesystem::path> downloads_dir();  // XDG_DOWNLOAD_DIR, else ~/Downloads
std::filesystem::path autostart_entry(const std::string& app_id);
std::expected<bool, std::string> autostart_enabled(const std::string& app_id);
std::expected<void, std::string> set_autostart(const std::string& app_id, bool enabled,
                                               const std::vector<std::string>& args);

}  // namespace kestovan::desktop::xdg
