#pragma once
// DesktopPlatform: every call the desktop shell makes into the window system, the web view,
// the tray, notifications, dialogs and the desktop environment. The shell's own logic
// (start-up order, commands, menus, texts) talks to nothing else, so it runs the same on the
// GTK implementation and on the headless one that machines without a display use.
//
// Threads: create_window, create_tray, the window and tray setters and emit are called on the
// UI thread (the one that runs `run`); post_to_ui may be called from any thread. Dialogs
// block their caller and are called from worker threads only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::desktop {

enum class WindowTheme : std::uint8_t { Light, Dark, FollowSystem };

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  WindowTheme theme = WindowTheme::FollowSystem;
  bool start_hidden = false;
};

struct MenuItem {
  enum class Kind : std::uint8_t { Normal, Separator, Check };
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

// One page-to-host command call as the web view delivered it. `reply` settles the page's
// promise: a value resolves it, an error text rejects it. It may be called from any thread,
// exactly once.
struct BridgeCall {
  std::string window_label;
  std::string page_url;  // the address of the page that made the call
  std::string command;
  std::string args_json;                                               // the argument object's JSON text
  std::function<void(std::expected<std::string, std::string>)> reply;  // JSON text or error text
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  // Runs the event loop until quit(); `on_ready` runs on the UI thread once the loop runs and
  // `on_second_instance` whenever another start of the application asks this one to come
  // forward. False from claim_single_instance: another instance holds the application; it
  // has been asked to come forward and this process should end with status 0.
  virtual bool claim_single_instance() = 0;
  virtual int run(std::function<void()> on_ready, std::function<void()> on_second_instance) = 0;
  virtual void quit(int code) = 0;
  virtual void post_to_ui(std::function<void()> task) = 0;

  // The one window and its web view; closing it calls `on_close_requested` instead of closing.
  virtual std::expected<void, std::string> create_window(const WindowOptions& options,
                                                         std::function<void()> on_close_requested) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_window_theme(std::string_view label, WindowTheme theme) = 0;
  virtual std::expected<void, std::string> set_window_icon_png(std::string_view label, std::string_view png) = 0;

  // The page-to-host bridge and host-to-page events.
  virtual void set_bridge_handler(std::function<void(BridgeCall)> handler) = 0;
  virtual std::expected<void, std::string> emit(std::string_view event, const std::string& payload_json) = 0;

  // The application menu's Help entries.
  virtual std::expected<void, std::string> set_help_menu(std::vector<MenuItem> items,
                                                         std::function<void(const std::string&)> on_item) = 0;

  // Tray icon and menu.
  virtual std::expected<void, std::string> create_tray(std::string_view icon_png, std::string tooltip,
                                                       std::vector<MenuItem> items,
                                                       std::function<void(const std::string&)> on_item,
                                                       std::function<void()> on_activate) = 0;
  virtual std::expected<void, std::string> set_tray_item_text(std::string_view id, std::string text) = 0;
  virtual std::expected<void, std::string> set_tray_item_checked(std::string_view id, bool checked) = 0;
  virtual std::expected<void, std::string> set_tray_tooltip(std::string tooltip) = 0;

  // Blocking dialogs (worker threads only).
  virtual std::optional<std::filesystem::path> pick_file(std::string title, FileFilter filter) = 0;
  virtual bool confirm(std::string title, std::string message) = 0;

  virtual std::expected<void, std::string> notify(std::string app_id, std::string title, std::string body,
                                                  std::optional<std::string> icon_path) = 0;

  // Launch at login with the given arguments.
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;

  // Global shortcuts; `on_pressed` gets the shortcut text as registered.
  virtual std::expected<void, std::string> register_shortcuts(std::vector<std::string> shortcuts,
                                                              std::function<void(const std::string&)> on_pressed) = 0;

  // The desktop's default handlers.
  virtual std::expected<void, std::string> open_url(std::string url) = 0;
  virtual std::expected<void, std::string> open_folder(std::filesystem::path folder) = 0;
  // A new mail message with a file attached; fails when no mail program takes attachments.
  virtual std::expected<void, std::string> compose_mail_with_attachment(std::string to, std::string subject,
                                                                        std::string body,
                                                                        std::filesystem::path attachment) = 0;
  virtual std::expected<void, std::string> open_notification_settings() = 0;

  // Per-user folders.
  virtual std::expected<std::filesystem::path, std::string> config_dir() = 0;
  virtual std::optional<std::filesystem::path> downloads_dir() = 0;
};

// The GTK implementation (X11 or Wayland); none when GTK cannot open a display.
std::unique_ptr<DesktopPlatform> make_gtk_platform(std::string app_id, std::vector<std::string> autostart_args);

// Models and records instead of windows, driven through a control socket (headless.hpp).
std::unique_ptr<DesktopPlatform> make_headless_platform(std::string app_id, std::filesystem::path state_dir);

}  // namespace kestovan::desktop
