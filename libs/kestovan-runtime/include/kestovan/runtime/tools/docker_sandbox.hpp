#pragma once
// Throw-away Docker containers for docker_exec, driven through the docker command-line client:
// created locked down (limits, all capabilities dropped, no new privileges, by default no
// network and a read-only root, the workspace mounted read-only), one command run in them, then
// force-removed. Every docker run has a time limit, its standard input empty and an explicit
// environment.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/config/web_sections.hpp"

namespace kestovan::runtime::tools {

struct SandboxContainer {
  std::string container_id;
  std::string name;
  std::string agent_id;
  std::chrono::system_clock::time_point created_at;
};

struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;  // -1 when a signal ended the exec client
};

inline constexpr std::size_t kDockerOutputCap = 50000;
inline constexpr std::chrono::seconds kDockerVersionTimeout{10};
inline constexpr std::chrono::seconds kDockerRunTimeout{120};
inline constexpr std::chrono::seconds kDockerRemoveTimeout{30};

std::expected<void, std::string> validate_image_name(std::string_view image);
std::expected<std::string, std::string> sanitize_container_name(std::string_view name);
std::expected<void, std::string> validate_docker_command(std::string_view command);

// The container name of an agent: the prefix and the agent id's first bytes, sanitised.
std::expected<std::string, std::string> sandbox_container_name(const types::DockerSandboxConfig& config,
                                                               std::string_view agent_id);
// The arguments of the creating `docker run`.
std::vector<std::string> docker_run_args(const types::DockerSandboxConfig& config, const std::string& name,
                                         const std::filesystem::path& workspace_root);
// What docker children see of this process's environment: PATH, HOME, the locale and DOCKER_*.
std::vector<std::string> docker_environment();

boost::asio::awaitable<bool> is_docker_available();
boost::asio::awaitable<std::expected<SandboxContainer, std::string>> create_sandbox(
    types::DockerSandboxConfig config, std::string agent_id, std::filesystem::path workspace_root);
boost::asio::awaitable<std::expected<ExecResult, std::string>> exec_in_sandbox(SandboxContainer container,
                                                                               std::string command,
                                                                               std::chrono::seconds timeout);
// Force-removes the container (by id, or by name when `target` is a name).
boost::asio::awaitable<std::expected<void, std::string>> destroy_sandbox(std::string target);

}  // namespace kestovan::runtime::tools
