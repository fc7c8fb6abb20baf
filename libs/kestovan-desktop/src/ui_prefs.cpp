#include "kestovan/desktop/ui_prefs.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/base/file.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::desktop::ui_prefs {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

std::mutex& prefs_mutex() {
  static std::mutex mu;
  return mu;
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = base::write_file_atomic(path, text); !w) return std::unexpected(w.error().message());
  return {};
}

}  // namespace

fs::path prefs_path(const fs::path& dir) { return dir / "desktop_ui_prefs.json"; }
fs::path bookmarks_path(const fs::path& dir) { return dir / "dashboard_bookmarks.json"; }
fs::path telemetry_path(const fs::path& dir) { return dir / "desktop_telemetry_prefs.json"; }

DesktopUiPrefs parse_prefs(std::string_view text) {
  DesktopUiPrefs out;
  try {
    bool dup = false;
    std::vector<std::set<std::string>> seen;
    auto j = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
      if (ev == nlohmann::json::parse_event_t::object_start)
        seen.resize(static_cast<std::size_t>(depth) + 1), seen[static_cast<std::size_t>(depth)].clear();
      if (ev == nlohmann::json::parse_event_t::key && depth >= 1) {
        auto& keys = seen[static_cast<std::size_t>(depth) - 1];
        if (!keys.insert(parsed.get<std::string>()).second) dup = true;
      }
      return true;
    });
    if (dup || !j.is_object()) return {};
    auto text_field = [&](const char* key, std::string& field) {
      if (!j.contains(key)) return true;
      if (!j[key].is_string()) return false;
      field = j[key].get<std::string>();
      return true;
    };
    auto opt_field = [&](const char* key, std::optional<std::string>& field) {
      if (!j.contains(key) || j[key].is_null()) return true;
      if (!j[key].is_string()) return false;
      field = j[key].get<std::string>();
      return true;
    };
    if (!text_field("theme_mode", out.theme_mode) || !text_field("release_channel", out.release_channel) ||
        !opt_field("updater_last_check_at", out.updater_last_check_at) ||
        !opt_field("updater_last_error", out.updater_last_error) ||
        !opt_field("daemon_update_last_check_at", out.daemon_update_last_check_at) ||
        !opt_field("daemon_update_last_error", out.daemon_update_last_error))
      return {};
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::string serialize_prefs(const DesktopUiPrefs& p) {
  auto opt = [](const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); };
  ordered j;
  j["theme_mode"] = p.theme_mode;
  j["release_channel"] = p.release_channel;
  j["updater_last_check_at"] = opt(p.updater_last_check_at);
  j["updater_last_error"] = opt(p.updater_last_error);
  j["daemon_update_last_check_at"] = opt(p.daemon_update_last_check_at);
  j["daemon_update_last_error"] = opt(p.daemon_update_last_error);
  return j.dump(2);
}

DesktopUiPrefs load_full_prefs(const fs::path& dir) {
  auto text = base::read_file(prefs_path(dir));
  if (!text) return {};
  return parse_prefs(*text);
}

std::expected<void, std::string> save_full_prefs(const fs::path& dir, const DesktopUiPrefs& prefs) {
  return write_whole(prefs_path(dir), serialize_prefs(prefs));
}

std::expected<void, std::string> update_prefs(const fs::path& dir, const std::function<void(DesktopUiPrefs&)>& change) {
  std::lock_guard lock(prefs_mutex());
  DesktopUiPrefs prefs = load_full_prefs(dir);
  change(prefs);
  return save_full_prefs(dir, prefs);
}

std::string normalize_mode(std::string_view mode) {
  if (mode == "dark" || mode == "light" || mode == "system") return std::string(mode);
  return "dark";
}

WindowTheme window_theme_for_mode(std::string_view mode) {
  const std::string m = normalize_mode(mode);
  if (m == "light") return WindowTheme::Light;
  if (m == "dark") return WindowTheme::Dark;
  return WindowTheme::FollowSystem;
}

std::string load_release_channel(const fs::path& dir) {
  return load_full_prefs(dir).release_channel == "beta" ? "beta" : "stable";
}

std::string now_rfc3339() {
  std::string t = base::Timestamp::now().to_rfc3339();
  if (t.ends_with("Z")) t.replace(t.size() - 1, 1, "+00:00");
  return t;
}

void record_updater_check(const fs::path& dir, std::optional<std::string> error) {
  (void)update_prefs(dir, [&](DesktopUiPrefs& p) {
    p.updater_last_check_at = now_rfc3339();
    p.updater_last_error = error;
  });
}

void record_daemon_update_check(const fs::path& dir, std::optional<std::string> error) {
  (void)update_prefs(dir, [&](DesktopUiPrefs& p) {
    p.daemon_update_last_check_at = now_rfc3339();
    p.daemon_update_last_error = error;
  });
}

std::expected<void, std::string> validate_bookmarks_json(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return std::unexpected(std::string("Bookmarks must be a JSON object"));
  if (!j.contains("categories") || !j["categories"].is_array())
    return std::unexpected(std::string("Bookmarks missing categories array"));
  if (!j.contains("items") || !j["items"].is_array())
    return std::unexpected(std::string("Bookmarks missing items array"));
  return {};
}

std::expected<std::optional<std::string>, std::string> get_bookmarks(const fs::path& dir) {
  const fs::path path = bookmarks_path(dir);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::optional<std::string>{};
  auto text = base::read_file(path);
  if (!text) return std::unexpected(text.error().message());
  if (text->empty()) return std::optional<std::string>{};
  if (!base::utf8::is_valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (auto v = validate_bookmarks_json(*text); !v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> set_bookmarks(const fs::path& dir, std::string_view json) {
  if (json.size() > kMaxBookmarksBytes) return std::unexpected(std::string("Bookmarks exceed max size (12 MiB)"));
  if (auto v = validate_bookmarks_json(json); !v) return std::unexpected(v.error());
  return write_whole(bookmarks_path(dir), json);
}

std::optional<TelemetryPrefs> load_telemetry_prefs(const fs::path& dir) {
  auto text = base::read_file(telemetry_path(dir));
  if (!text) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return std::nullopt;
    TelemetryPrefs p;
    if (j.contains("opt_out")) p.opt_out = j["opt_out"].get<bool>();
    if (j.contains("consent_instant")) p.consent_instant = j["consent_instant"].get<bool>();
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, std::string> set_telemetry_prefs(const fs::path& dir, bool opt_out, bool from_wizard_continue) {
  std::lock_guard lock(prefs_mutex());
  const auto old = load_telemetry_prefs(dir);
  ordered j;
  j["opt_out"] = opt_out;
  j["consent_instant"] = (old && old->consent_instant) || from_wizard_continue;
  const fs::path path = telemetry_path(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  if (auto w = base::write_file_atomic(tmp, j.dump(2)); !w) return std::unexpected(w.error().message());
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace kestovan::desktop::ui_prefs
