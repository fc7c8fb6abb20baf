// Start-up: logging, the embedded-desktop mark, the PLIX pre-launch step, the server, then
// the application (menus, shortcuts, bridge, window, tray, listeners) and its event loop;
// when the loop ends, the server is shut down.

#include "kestovan/desktop/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop_log.hpp"
#include "embedded_images.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/desktop/commands.hpp"
#include "kestovan/desktop/notify.hpp"
#include "kestovan/desktop/server.hpp"
#include "kestovan/desktop/shell.hpp"
#include "kestovan/desktop/tray.hpp"
#include "kestovan/desktop/ui_prefs.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::desktop {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fatal(std::string_view message, std::string_view error) {
  std::fprintf(stderr, "kestovan-desktop: %.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(error.size()), error.data());
  desktop_log()->critical("{}: {}", message, error);
  std::exit(1);
}

bool plix_bootstrap_skipped() {
  const char* v = std::getenv("KESTOVAN_PLIX_AUTO_BOOTSTRAP");
  if (!v) return false;
  const std::string_view s(v);
  if (s == "0") return true;
  if (s.size() != 5) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "false";
}

fs::path control_dir(const std::string& app_id) {
  if (const char* x = std::getenv("KESTOVAN_DESKTOP_CONTROL_DIR"); x && *x) return fs::path(x);
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return fs::path(r) / app_id;
  return types::duskwell_home_dir() / "run" / "desktop";
}

std::unique_ptr<DesktopPlatform> choose_platform(const ShellSettings& settings, bool headless) {
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (!headless && display) {
    if (auto gtk = make_gtk_platform(settings.app_id, {"--minimized"})) return gtk;
    desktop_log()->warn("No display could be opened; running headless");
  }
  return make_headless_platform(settings.app_id, control_dir(settings.app_id));
}

// The setup hook: window, theme, icon, tray, background work.
std::expected<void, std::string> setup(Shell& shell, bool skip_plix, bool minimized) {
  auto& p = shell.platform();
  const auto dir = p.config_dir();
  const auto prefs = ui_prefs::load_full_prefs(dir ? *dir : fs::path{});
  const std::string mode = ui_prefs::normalize_mode(prefs.theme_mode);
  WindowOptions options;
  options.label = "main";
  options.url = fmt::format("http://127.0.0.1:{}/?kestovan_theme={}", shell.port_state()->port, mode);
  options.title = "Kestovan";
  options.width = 1440, options.height = 900, options.min_width = 800, options.min_height = 600;
  options.theme = ui_prefs::window_theme_for_mode(mode);
  options.start_hidden = minimized;  // a launch at login waits in the tray
  if (auto r = p.create_window(options, [&p] { (void)p.hide_window("main"); }); !r) return r;
  if (p.has_window("main")) (void)p.set_window_theme("main", options.theme);
  (void)p.set_window_icon_png("main", images::window_icon_png());
  if (auto r = setup_tray(shell); !r) return r;

  if (skip_plix) {
    desktop_log()->info("Skipping PLIX auto-bootstrap (KESTOVAN_PLIX_AUTO_BOOTSTRAP=0)");
  } else {
    shell.spawn_worker([&shell] {
      auto status = shell.services().ensure_plix_installed();
      if (!status) {
        desktop_log()->warn("PLIX bootstrap failed: {}", status.error());
        return os_notify::post_from_app(shell, "PLIX setup failed", status.error());
      }
      const std::string detail = status->value("detail", "");
      if (status->value("ok", false)) {
        desktop_log()->info("PLIX bootstrap OK: {}", detail);
        if (status->contains("kestovan_host_ok") && (*status)["kestovan_host_ok"] == false)
          desktop_log()->warn("Kestovan PLIX host integration failed: {}", status->value("kestovan_host_detail", ""));
      } else {
        desktop_log()->warn("PLIX bootstrap incomplete: {}", detail);
        os_notify::post_from_app(shell, "PLIX setup incomplete", detail);
      }
    });
  }
  start_notification_listener(shell);
  log_unavailable_once("desktop update checks");
  log_unavailable_once("PLIX package-index check");
  desktop_log()->info("Kestovan Desktop window created");
  log_unavailable_once("product analytics workers");
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  bool minimized = false, headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--minimized") minimized = true;
    if (a == "--headless") headless = true;
  }
  base::init_logging();
  desktop_log()->info("Starting Kestovan Desktop...");
  ::setenv("KESTOVAN_EMBEDDED_DESKTOP", "1", 1);

  ShellSettings settings;
  auto platform = choose_platform(settings, headless);
  // Before the server: a second start only asks the first to come forward and ends.
  if (!platform->claim_single_instance()) {
    desktop_log()->info("Kestovan Desktop is already running; brought it to the front");
    return 0;
  }

  const bool skip_plix = plix_bootstrap_skipped();
  if (!skip_plix) {
    log_unavailable_once("PLIX runtime manager");
    desktop_log()->warn("PLIX prelaunch bootstrap incomplete (daemon will retry repair): {}",
                        "PLIX runtime manager: not available in this build");
  }

  auto server = start_server();
  if (!server) fatal("Failed to start Kestovan server", server.error());
  desktop_log()->info("Kestovan server running on port {}", server->port());

  const fs::path home = server->kernel() ? server->kernel()->config().home_dir : types::duskwell_home_dir();
  auto shell = std::make_shared<Shell>(*platform, settings, home);
  shell->manage(KernelState{std::chrono::steady_clock::now(), server->kernel(), server->port()});

  if (auto r = platform->set_help_menu(help_menu_items(*shell),
                                       [&shell](const std::string& id) { on_help_item(*shell, id); });
      !r)
    fatal("Failed to build the application menu", r.error());
  if (auto r =
          platform->register_shortcuts(shortcut_texts(), [&shell](const std::string& s) { on_shortcut(*shell, s); });
      !r)
    desktop_log()->warn("Failed to register global shortcuts: {}", r.error());
  platform->set_bridge_handler([&shell](BridgeCall call) { dispatch_command(*shell, std::move(call)); });

  const int code = platform->run(
      [&] {
        if (auto r = setup(*shell, skip_plix, minimized); !r)
          fatal("Failed to build the desktop application", r.error());
      },
      [&shell] { shell->bring_main_to_front(); });
  desktop_log()->info("Exit requested; the desktop application has closed, shutting down the embedded server");
  stop_tray();
  shell->stop_executors();
  server->shutdown();
  return code;
}

}  // namespace kestovan::desktop
