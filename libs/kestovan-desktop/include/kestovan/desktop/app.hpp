#pragma once
// The desktop application: start-up, the managed states the commands read, and `run`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestovan::kernel {
class DuskwellKernel;
}

namespace kestovan::desktop {

inline constexpr std::string_view kKernelUnavailable =
    "Embedded kernel unavailable (KESTOVAN_DESKTOP_USE_SIDECAR=1). Use the dashboard or `kestovan` CLI.";

// What commands, tray and menus read: the in-process kernel (none with the sidecar daemon),
// when the state was made, and the API port.
struct KernelState {
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::shared_ptr<kernel::DuskwellKernel> kernel;
  std::uint16_t port = 0;

  // The kernel's registered agents, or the sidecar daemon's agent list (0 when it fails).
  std::uint64_t agent_count() const;
  std::expected<std::shared_ptr<kernel::DuskwellKernel>, std::string> require_kernel() const;
};

struct PortState {
  std::uint16_t port = 0;
};

// The program: returns the process's exit status.
int run(int argc, char** argv);

}  // namespace kestovan::desktop
