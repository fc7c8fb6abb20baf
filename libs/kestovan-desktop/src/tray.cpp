#include "kestovan/desktop/tray.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop_log.hpp"
#include "embedded_images.hpp"
#include "kestovan/desktop/commands.hpp"
#include "kestovan/desktop/notify.hpp"
#include "kestovan/desktop/shell.hpp"
#include "kestovan/desktop/support.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/marrowix_workspace.hpp"
#include "kestovan/types/config/data_home.hpp"

namespace kestovan::desktop {

namespace fs = std::filesystem;
namespace mx = kernel::marrowix_workspace;

std::string format_uptime(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

std::string tooltip_for_kernel(const types::KernelConfig& config) {
  if (config.marrowix_workspace.enabled && config.marrowix_workspace.show_pending_in_tray) {
    const auto total = mx::read_pipeline_pending_total(mx::resolve_marrowix_workspace_root(config)).value_or(0);
    if (total > 0) return fmt::format("Kestovan — {} learnings pending (skills workspace)", total);
  }
  return "Kestovan Agent OS";
}

std::string quit_question(std::uint64_t n) {
  return fmt::format("{} agent{} currently running.\n\nQuit anyway?", n, n == 1 ? " is" : "s are");
}

namespace {

std::uint64_t uptime_secs(const KernelState& ks) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= ks.started_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - ks.started_at).count());
}

bool workspace_on(const KernelState* ks) { return ks && ks->kernel && ks->kernel->config().marrowix_workspace.enabled; }

std::string workspace_line(const KernelState* ks) {
  if (!workspace_on(ks)) return "Skills workspace: off (see config)";
  const auto total = mx::read_pipeline_pending_total(mx::resolve_marrowix_workspace_root(ks->kernel->config()));
  return fmt::format("Skills workspace: {} pending", total.value_or(0));
}

struct Refresher {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Refresher& refresher() {
  static Refresher r;
  return r;
}

void refresh_once(Shell& shell) {
  const KernelState* ks = shell.kernel_state();
  if (!ks) return;
  auto& p = shell.platform();
  std::string tooltip = ks->kernel ? tooltip_for_kernel(ks->kernel->config()) : "Kestovan (sidecar daemon)";
  // Menu texts and the tooltip belong to the UI thread; the refresher waits for the tooltip.
  std::mutex mu;
  std::condition_variable cv;
  bool applied = false;
  p.post_to_ui([&] {
    (void)p.set_tray_tooltip(tooltip);
    std::lock_guard lock(mu);
    applied = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return applied; });
  }
  const std::string agents = fmt::format("Agents: {} running", ks->agent_count());
  const std::string status = fmt::format("Status: Running ({})", format_uptime(uptime_secs(*ks)));
  const std::string mxl = workspace_line(ks);
  p.post_to_ui([&p, agents, status, mxl] {
    (void)p.set_tray_item_text("agents_info", agents);
    (void)p.set_tray_item_text("status_info", status);
    (void)p.set_tray_item_text("mx_info", mxl);
  });
}

void update_flow(Shell& shell) {
  auto info = check_update_feeds(shell);
  if (!info) {
    desktop_log()->warn("Tray update check failed: {}", info.error());
    return os_notify::post_from_app(shell, "Update Check Failed", "Could not check for updates. Try again later.");
  }
  if (!info->value("available", false))
    return os_notify::post_from_app(shell, "Up to Date", "You're running the latest version of Kestovan.");
  const std::string version = (*info)["version"].is_string() ? (*info)["version"].get<std::string>() : "unknown";
  os_notify::post_from_app(shell, "Installing Update...",
                           fmt::format("Downloading Kestovan v{}. App will restart shortly.", version));
  if (auto r = shell.services().download_and_install_update(); !r) {
    desktop_log()->warn("Manual update install failed: {}", r.error());
    os_notify::post_from_app(shell, "Update Failed", fmt::format("Could not install update: {}", r.error()));
  }
}

}  // namespace

std::vector<MenuItem> tray_menu(Shell& shell) {
  using K = MenuItem::Kind;
  const KernelState* ks = shell.kernel_state();
  const bool on = workspace_on(ks);
  auto login = shell.platform().autostart_enabled();
  return {
      {K::Normal, "show", "Show Window"},
      {K::Normal, "browser", "Open in Browser"},
      {K::Separator, "", ""},
      {K::Normal, "agents_info", fmt::format("Agents: {} running", ks ? ks->agent_count() : 0), false},
      {K::Normal, "status_info", fmt::format("Status: Running ({})", ks ? format_uptime(uptime_secs(*ks)) : "0s"),
       false},
      {K::Separator, "", ""},
      {K::Normal, "mx_info", workspace_line(ks), false},
      {K::Normal, "open_mx_learnings", "Open .learnings folder (skills workspace)", on},
      {K::Normal, "run_mx_digest", "Run learnings digest now", on},
      {K::Separator, "", ""},
      {K::Check, "launch_at_login", "Launch at Login", true, login && *login},
      {K::Normal, "check_updates", "Check for Updates...", true},
      {K::Normal, "open_config", "Open Config Directory", true},
      {K::Separator, "", ""},
      {K::Normal, "quit", "Quit Kestovan", true},
  };
}

std::expected<void, std::string> setup_tray(Shell& shell, std::chrono::milliseconds period) {
  const KernelState* ks = shell.kernel_state();
  std::string tooltip = ks && ks->kernel ? tooltip_for_kernel(ks->kernel->config()) : "Kestovan Agent OS";
  auto made = shell.platform().create_tray(
      images::tray_icon_png(), std::move(tooltip), tray_menu(shell),
      [&shell](const std::string& id) { on_tray_item(shell, id); }, [&shell] { shell.bring_main_to_front(); });
  if (!made) return made;
  if (!ks) return {};
  auto& r = refresher();
  r.thread = std::thread([&shell, period] {
    auto& rr = refresher();
    std::unique_lock lock(rr.mu);
    for (;;) {
      if (rr.cv.wait_for(lock, period, [&] { return rr.stop; })) return;
      lock.unlock();
      refresh_once(shell);
      lock.lock();
    }
  });
  return {};
}

void stop_tray() {
  auto& r = refresher();
  {
    std::lock_guard lock(r.mu);
    r.stop = true;
  }
  r.cv.notify_all();
  if (r.thread.joinable()) r.thread.join();
}

void on_tray_item(Shell& shell, const std::string& id) {
  auto& p = shell.platform();
  const KernelState* ks = shell.kernel_state();
  if (id == "show") return shell.bring_main_to_front();
  if (id == "browser") {
    if (const PortState* ps = shell.port_state()) (void)p.open_url(fmt::format("http://127.0.0.1:{}", ps->port));
    return;
  }
  if (id == "open_config") {
    std::error_code ec;
    fs::create_directories(shell.home(), ec);
    if (auto r = p.open_folder(shell.home()); !r) desktop_log()->warn("Failed to open config dir: {}", r.error());
    return;
  }
  if (id == "open_mx_learnings") {
    if (!ks || !ks->kernel) return;
    const fs::path dir = mx::resolve_marrowix_workspace_root(ks->kernel->config()) / ".learnings";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) desktop_log()->warn("create .learnings: {}", ec.message());
    if (auto r = p.open_folder(dir); !r) desktop_log()->warn("open .learnings: {}", r.error());
    return;
  }
  if (id == "run_mx_digest") {
    if (!workspace_on(ks)) return;
    const fs::path root = mx::resolve_marrowix_workspace_root(ks->kernel->config());
    std::thread([&shell, root] {
      auto r = mx::export_learnings_digest(root);
      if (r) return os_notify::post_from_app(shell, "Skills workspace digest updated", r->daily_path.string());
      desktop_log()->warn("Skills workspace digest: {}", r.error());
      os_notify::post_from_app(shell, "Skills workspace digest failed", r.error());
    }).detach();
    return;
  }
  if (id == "launch_at_login") {
    auto on = p.autostart_enabled();
    if (on && *on) {
      if (auto r = p.set_autostart(false); !r) desktop_log()->warn("Failed to disable autostart: {}", r.error());
    } else if (auto r = p.set_autostart(true); !r) {
      desktop_log()->warn("Failed to enable autostart: {}", r.error());
    }
    auto now = p.autostart_enabled();
    const bool state = now && *now;
    desktop_log()->info("Autostart toggled: {}", state);
    (void)p.set_tray_item_checked("launch_at_login", state);
    return;
  }
  if (id == "check_updates") return shell.spawn_task([&shell] { update_flow(shell); });
  if (id == "quit") {
    desktop_log()->info("Quit requested from system tray");
    const std::uint64_t n = ks ? ks->agent_count() : 0;
    if (n == 0) return p.quit(0);
    shell.spawn_worker([&shell, n] {
      if (shell.platform().confirm("Quit Kestovan?", quit_question(n))) {
        desktop_log()->info("User confirmed quit with {} agent(s) running", n);
        shell.platform().post_to_ui([&shell] { shell.platform().quit(0); });
      } else {
        desktop_log()->info("User cancelled quit");
      }
    });
  }
}

std::vector<MenuItem> help_menu_items(const Shell& shell) {
  using K = MenuItem::Kind;
  const auto& s = shell.settings();
  std::string domain = s.site.substr(s.site.find("://") == std::string::npos ? 0 : s.site.find("://") + 3);
  return {
      {K::Normal, "help_support_email", "Get Help (Email)…"},
      {K::Normal, "help_notification_settings", "Notification Settings…"},
      {K::Separator, "", ""},
      {K::Normal, "help_plix_terms", "Terms of Service…"},
      {K::Normal, "help_plix_privacy", "Privacy Policy…"},
      {K::Separator, "", ""},
      {K::Normal, "help_plix_website", "Website — " + domain},
      {K::Normal, "help_plix_x", "X — @" + s.x_handle},
      {K::Normal, "help_telegram", "Telegram — PLIX Portal"},
      {K::Normal, "help_plix_github", "PLIX Compiler on GitHub…"},
      {K::Separator, "", ""},
      {K::Normal, "help_generate_diagnostics", "Generate Diagnostics Bundle…"},
  };
}

void on_help_item(Shell& shell, const std::string& id) {
  auto& p = shell.platform();
  const auto& s = shell.settings();
  if (id == "help_support_email")
    (void)p.open_url(fmt::format("mailto:{}?subject=Kestovan%20Support", s.support_email));
  else if (id == "help_notification_settings")
    (void)p.open_notification_settings();
  else if (id == "help_plix_terms")
    (void)p.open_url(s.site + "/terms");
  else if (id == "help_plix_privacy")
    (void)p.open_url(s.site + "/privacy");
  else if (id == "help_plix_website")
    (void)p.open_url(s.site + "/");
  else if (id == "help_plix_x")
    (void)p.open_url(s.x_profile);
  else if (id == "help_telegram")
    (void)p.open_url(s.telegram);
  else if (id == "help_plix_github")
    (void)p.open_url(s.plix_repo);
  else if (id == "help_generate_diagnostics") {
    if (const PortState* ps = shell.port_state()) {
      const std::uint16_t port = ps->port;
      shell.spawn_task([&shell, port] { run_help_bundle_action(shell, port); });
    }
  }
}

std::vector<std::string> shortcut_texts() { return {"ctrl+alt+space", "ctrl+alt+a", "ctrl+alt+h"}; }

void on_shortcut(Shell& shell, const std::string& shortcut) {
  shell.bring_main_to_front();
  std::string page;
  if (shortcut == "ctrl+alt+a")
    page = "agents";
  else if (shortcut == "ctrl+alt+h")
    page = "chat";
  else
    return;
  if (auto r = shell.platform().emit("navigate", "\"" + page + "\""); !r)
    desktop_log()->warn("Failed to emit navigate event: {}", r.error());
}

}  // namespace kestovan::desktop
