#pragma once
// The desktop's own preference files in the application configuration folder:
// desktop_ui_prefs.json, dashboard_bookmarks.json and desktop_telemetry_prefs.json.
// Reads never fail; every file is written whole (a reader never sees half of one), and each
// change of desktop_ui_prefs.json is one read-modify-write under a process-wide lock.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/desktop/platform.hpp"

namespace kestovan::desktop::ui_prefs {

inline constexpr std::size_t kMaxBookmarksBytes = 12u * 1024u * 1024u;

struct DesktopUiPrefs {
  std::string theme_mode = "dark";
  std::string release_channel = "stable";
  std::optional<std::string> updater_last_check_at;
  std::optional<std::string> updater_last_error;
  std::optional<std::string> daemon_update_last_check_at;
  std::optional<std::string> daemon_update_last_error;
};

std::filesystem::path prefs_path(const std::filesystem::path& config_dir);
std::filesystem::path bookmarks_path(const std::filesystem::path& config_dir);
std::filesystem::path telemetry_path(const std::filesystem::path& config_dir);

DesktopUiPrefs parse_prefs(std::string_view text);  // the defaults for anything damaged
std::string serialize_prefs(const DesktopUiPrefs& prefs);
DesktopUiPrefs load_full_prefs(const std::filesystem::path& config_dir);
std::expected<void, std::string> save_full_prefs(const std::filesystem::path& config_dir, const DesktopUiPrefs& prefs);
// Load, change, save under the lock; the save's outcome.
std::expected<void, std::string> update_prefs(const std::filesystem::path& config_dir,
                                              const std::function<void(DesktopUiPrefs&)>& change);

std::string normalize_mode(std::string_view mode);
WindowTheme window_theme_for_mode(std::string_view mode);
std::string load_release_channel(const std::filesystem::path& config_dir);
void record_updater_check(const std::filesystem::path& config_dir, std::optional<std::string> error);
void record_daemon_update_check(const std::filesystem::path& config_dir, std::optional<std::string> error);
std::string now_rfc3339();

std::expected<void, std::string> validate_bookmarks_json(std::string_view text);
// The stored text, none when nothing (or an empty file) is stored, or an error text.
std::expected<std::optional<std::string>, std::string> get_bookmarks(const std::filesystem::path& config_dir);
std::expected<void, std::string> set_bookmarks(const std::filesystem::path& config_dir, std::string_view json);

struct TelemetryPrefs {
  bool opt_out = false;
  bool consent_instant = false;
};
std::optional<TelemetryPrefs> load_telemetry_prefs(const std::filesystem::path& config_dir);
std::expected<void, std::string> set_telemetry_prefs(const std::filesystem::path& config_dir, bool opt_out,
                                                     bool from_wizard_continue);

}  // namespace kestovan::desktop::ui_prefs
