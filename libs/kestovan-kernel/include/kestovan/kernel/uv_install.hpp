#pragma once
// Opt-in install of the uv toolchain (whose uvx launcher starts several MCP servers) when MCP
// servers are configured and no uvx is found. The installer script is downloaded and run
// only when its SHA-256 digest equals the one the operator supplied.
//
//   KESTOVAN_AUTO_INSTALL_UV       "1", "true", "yes" or "on" (trimmed, any case) switches it on
//   KESTOVAN_UV_INSTALLER_SHA256   the expected digest of the script, hexadecimal
//   KESTOVAN_UV_INSTALLER_URL      another address of the script (default the uv project's)

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace kestovan::kernel {

class Supervisor;

inline constexpr std::string_view kUvInstallerUrl = "https://astral.sh/uv/install.sh";

// Never fails its caller; every outcome is logged. Ends early on the shutdown signal.
boost::asio::awaitable<void> run_auto_install_uv_on_boot(Supervisor& supervisor);

}  // namespace kestovan::kernel
