#pragma once
// The API server the desktop needs: the kernel and HTTP API on a thread of their own in this
// process, or the separate daemon (sidecar.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kestovan/base/child_process.hpp"

namespace kestovan::kernel {
class DuskwellKernel;
}

namespace kestovan::desktop {

// The pairs of ".env" and then "secrets.env" of `home` that the process environment does not
// hold as text: the process wins over both files, ".env" over "secrets.env".
std::map<std::string, std::string, std::less<>> load_home_env_files(const std::filesystem::path& home);
// One file's pairs, in the files' line format.
std::map<std::string, std::string, std::less<>> parse_env_file(std::string_view text);

struct ServerSettings {
  // How long stopping waits for open connections to end before closing them.
  std::chrono::milliseconds drain_limit{std::chrono::seconds(3)};
  // Writes the data home's clean-shutdown mark after a clean end; none: this build's default.
  std::function<void(const std::filesystem::path&)> mark_clean_shutdown;
};

class ServerHandle {
 public:
  ServerHandle() = default;
  ServerHandle(ServerHandle&&) noexcept;
  ServerHandle& operator=(ServerHandle&&) noexcept;
  // Sends the stop signal once when shutdown() was not called; neither joins nor shuts down.
  ~ServerHandle();

  // Stops the server (bounded drain), waits for its thread, and ends a sidecar it started.
  void shutdown();

  const std::shared_ptr<kernel::DuskwellKernel>& kernel() const { return kernel_; }
  std::uint16_t port() const { return port_; }
  // True once the server thread ended cleanly (drained, bridge stopped, mark written).
  bool ended_cleanly() const;

  struct Shared;

 private:
  friend std::expected<ServerHandle, std::string> start_server(const ServerSettings&);
  std::shared_ptr<kernel::DuskwellKernel> kernel_;
  std::optional<base::ChildProcess> sidecar_child_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> server_thread_;
  std::shared_ptr<std::atomic<bool>> shutdown_started_;
  std::uint16_t port_ = 0;
  void signal_stop();
};

std::expected<ServerHandle, std::string> start_server(const ServerSettings& settings = {});

}  // namespace kestovan::desktop
