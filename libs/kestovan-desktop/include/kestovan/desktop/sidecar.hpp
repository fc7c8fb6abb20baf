#pragma once
// The sidecar daemon: the separate `kestovan` executable in the data home's "bin", started
// with "start", found through the "daemon.json" it writes, and kept current by an updater.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/child_process.hpp"

namespace kestovan::desktop::sidecar {

bool use_sidecar_daemon();
bool auto_update_enabled();
std::filesystem::path sidecar_bin_path(const std::filesystem::path& home);
std::filesystem::path sidecar_version_path(const std::filesystem::path& home);

struct StartedSidecar {
  std::uint16_t port = 0;
  base::ChildProcess child;
};
// Starts the daemon and waits (at most `wait`) for a daemon.json written after the start by
// a live process. A daemon that does not report in time is killed and reaped.
std::expected<StartedSidecar, std::string> start_sidecar_daemon(
    const std::filesystem::path& home, std::chrono::milliseconds wait = std::chrono::seconds(45));

// The port of a daemon.json text when it is valid and its pid is alive.
std::optional<std::uint16_t> daemon_port_from(std::string_view text);

void spawn_sidecar_updater();
struct UpdaterSettings {
  std::string api_base;    // the GitHub REST API's base address
  std::string repository;  // owner/name
  std::optional<std::string> token;
  std::string asset_name;
  std::optional<std::string> release_public_key;  // base64 Ed25519 key; none: nothing is ever installed
};
UpdaterSettings updater_settings_from_env();
std::expected<void, std::string> sidecar_update_blocking(const std::filesystem::path& home,
                                                         const UpdaterSettings& settings);
std::expected<void, std::string> install_sidecar_bytes(const std::filesystem::path& home, std::string_view bytes,
                                                       std::string_view version);

std::uint64_t agent_count_http_blocking(std::uint16_t port);

}  // namespace kestovan::desktop::sidecar
