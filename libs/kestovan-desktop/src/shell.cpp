#include "kestovan/desktop/shell.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop_log.hpp"
#include "kestovan/desktop/sidecar.hpp"
#include "kestovan/kernel/kernel.hpp"

namespace kestovan::desktop {

void log_unavailable_once(std::string_view service) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;
  std::lock_guard lock(mu);
  if (logged.contains(service)) return;
  logged.emplace(service);
  desktop_log()->info("{}: not available in this build", service);
}

NeighbourServices NeighbourServices::unavailable() {
  auto missing = [](std::string_view what) {
    return [what]() -> std::expected<nlohmann::json, std::string> {
      log_unavailable_once(what);
      return std::unexpected(fmt::format("{}: not available in this build", what));
    };
  };
  NeighbourServices s;
  s.plix_status = missing("PLIX runtime manager");
  s.ensure_plix_installed = missing("PLIX runtime manager");
  s.ensure_kestovan_plix_host = missing("PLIX runtime manager");
  s.upgrade_plix_pip = missing("PLIX runtime manager");
  s.plix_version_info = [] {
    log_unavailable_once("PLIX version check");
    const std::string why = "PLIX version check: not available in this build";
    return nlohmann::json{{"installed_version", nullptr},
                          {"pypi_latest_version", nullptr},
                          {"upgrade_available", false},
                          {"github_main_sha", nullptr},
                          {"pypi_error", why},
                          {"github_error", why}};
  };
  s.plix_venv_dir = []() -> std::expected<std::filesystem::path, std::string> {
    log_unavailable_once("PLIX runtime manager");
    return std::unexpected(std::string("PLIX runtime manager: not available in this build"));
  };
  s.verify_plix_cli_runnable = [](const std::filesystem::path&) {
    log_unavailable_once("PLIX CLI check");
    return false;
  };
  s.resolve_program_under_plix_library = [](const std::filesystem::path&,
                                            std::string_view) -> std::expected<std::filesystem::path, std::string> {
    log_unavailable_once("PLIX library resolver");
    return std::unexpected(std::string("PLIX library resolver: not available in this build"));
  };
  s.check_feed = [](const std::string&) -> std::expected<nlohmann::json, std::string> {
    log_unavailable_once("desktop updater");
    return std::unexpected(std::string("desktop updater: not available in this build"));
  };
  s.github_fallback_check = [](const std::string&) -> std::expected<nlohmann::json, std::string> {
    log_unavailable_once("GitHub release check");
    return std::unexpected(std::string("GitHub release check: not available in this build"));
  };
  s.download_and_install_update = []() -> std::expected<void, std::string> {
    log_unavailable_once("desktop updater");
    return std::unexpected(std::string("desktop updater: not available in this build"));
  };
  s.mark_clean_shutdown = [](const std::filesystem::path&) { log_unavailable_once("clean-shutdown mark"); };
  return s;
}

struct Shell::Pools {
  boost::asio::thread_pool tasks{2};
  boost::asio::thread_pool workers{4};
};

Shell::Shell(DesktopPlatform& platform, ShellSettings settings, std::filesystem::path home)
    : platform_(platform),
      settings_(std::move(settings)),
      home_(std::move(home)),
      services_(NeighbourServices::unavailable()),
      pools_(std::make_unique<Pools>()) {}

Shell::~Shell() { stop_executors(); }

void Shell::manage(KernelState kernel_state) {
  port_state_ = PortState{kernel_state.port};
  kernel_state_ = std::move(kernel_state);
}

void Shell::spawn_task(std::function<void()> task) {
  if (pools_) boost::asio::post(pools_->tasks, std::move(task));
}
void Shell::spawn_worker(std::function<void()> task) {
  if (pools_) boost::asio::post(pools_->workers, std::move(task));
}

void Shell::stop_executors() {
  if (!pools_) return;
  pools_->tasks.join();
  pools_->workers.join();
  pools_.reset();
}

void Shell::bring_main_to_front() {
  if (!platform_.has_window("main")) return;
  (void)platform_.show_window("main");
  (void)platform_.unminimize_window("main");
  (void)platform_.focus_window("main");
}

std::uint64_t KernelState::agent_count() const {
  if (kernel) return kernel->registry().list().size();
  return sidecar::agent_count_http_blocking(port);
}

std::expected<std::shared_ptr<kernel::DuskwellKernel>, std::string> KernelState::require_kernel() const {
  if (kernel) return kernel;
  return std::unexpected(std::string(kKernelUnavailable));
}

}  // namespace kestovan::desktop
