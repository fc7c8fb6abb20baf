#pragma once
// Shell: what the desktop's commands, tray, menus and listeners share once start-up has
// made it: the platform, the managed states, the data home, the services of neighbouring
// parts that this build may lack, and the two executors (tasks and blocking workers).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "kestovan/desktop/app.hpp"
#include "kestovan/desktop/platform.hpp"

namespace kestovan::desktop {

// Build-time settings of the application.
struct ShellSettings {
  std::string app_id = "ai.kestovan.desktop";
  std::string support_email = "support@kestovan.ai";
  std::string site = "https://kestovan.ai";
  std::string download_host = "https://kestovan.ai";
  std::string releases_page = "https://github.com/kestovan/kestovan/releases";
  std::string plix_repo = "https://github.com/kestovan/plix";
  std::string x_profile = "https://x.com/kestovan";
  std::string x_handle = "kestovan";
  std::string telegram = "https://t.me/plixportal";
};

// Services of the runtime manager, updater and PLIX host. Each slot defaults to the form this
// build has: it logs once that the service is not available and answers an error text.
struct NeighbourServices {
  std::function<std::expected<nlohmann::json, std::string>()> plix_status;
  std::function<std::expected<nlohmann::json, std::string>()> ensure_plix_installed;
  std::function<std::expected<nlohmann::json, std::string>()> ensure_kestovan_plix_host;
  std::function<std::expected<nlohmann::json, std::string>()> upgrade_plix_pip;
  std::function<nlohmann::json()> plix_version_info;
  std::function<std::expected<std::filesystem::path, std::string>()> plix_venv_dir;
  std::function<bool(const std::filesystem::path& venv)> verify_plix_cli_runnable;
  std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path& home,
                                                                  std::string_view relative)>
      resolve_program_under_plix_library;
  // Update checks: an UpdateInfo object, or an error text.
  std::function<std::expected<nlohmann::json, std::string>(const std::string& feed_url)> check_feed;
  std::function<std::expected<nlohmann::json, std::string>(const std::string& feed_url)> github_fallback_check;
  std::function<std::expected<void, std::string>()> download_and_install_update;
  std::function<void(const std::filesystem::path& home)> mark_clean_shutdown;

  static NeighbourServices unavailable();
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  Shell(DesktopPlatform& platform, ShellSettings settings, std::filesystem::path home);
  ~Shell();

  DesktopPlatform& platform() { return platform_; }
  const ShellSettings& settings() const { return settings_; }
  const std::filesystem::path& home() const { return home_; }
  NeighbourServices& services() { return services_; }

  // Managed states: absent until registered.
  void manage(KernelState kernel_state);
  const KernelState* kernel_state() const { return kernel_state_ ? &*kernel_state_ : nullptr; }
  const PortState* port_state() const { return port_state_ ? &*port_state_ : nullptr; }

  // Runs on the asynchronous runtime, or on the blocking pool.
  void spawn_task(std::function<void()> task);
  void spawn_worker(std::function<void()> task);
  // Waits for the running tasks and workers and stops both pools.
  void stop_executors();

  // Brings the window "main" forward: show, unminimize, focus; errors dropped.
  void bring_main_to_front();

 private:
  struct Pools;
  DesktopPlatform& platform_;
  ShellSettings settings_;
  std::filesystem::path home_;
  NeighbourServices services_;
  std::optional<KernelState> kernel_state_;
  std::optional<PortState> port_state_;
  std::unique_ptr<Pools> pools_;
};

// Logs once per name that a service is not part of this build.
void log_unavailable_once(std::string_view service);

}  // namespace kestovan::desktop
