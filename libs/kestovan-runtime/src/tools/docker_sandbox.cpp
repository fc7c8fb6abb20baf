#include "kestovan/runtime/tools/docker_sandbox.hpp"

#include <charconv>

#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "runtime_log.hpp"
#include "tools/capped_text.hpp"

namespace kestovan::runtime::tools {

namespace {

bool letter_or_digit(char32_t cp) { return base::utf8::is_alphanumeric(cp); }

std::string trimmed_text(const std::string& bytes) {
  return std::string(base::utf8::trim(base::utf8::sanitize(bytes)));
}

std::string format_cpus(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

base::ChildSpec docker_spec(std::vector<std::string> args) {
  base::ChildSpec plan;
  plan.program = "docker";
  plan.args = std::move(args);
  plan.env = docker_environment();
  return plan;
}

}  // namespace

std::expected<void, std::string> validate_image_name(std::string_view image) {
  if (image.empty()) return std::unexpected(std::string("Docker image name cannot be empty"));
  for (std::size_t i = 0; i < image.size();) {
    char32_t cp = base::utf8::decode(image, i);
    if (letter_or_digit(cp) || cp == '.' || cp == ':' || cp == '/' || cp == '-' || cp == '_') continue;
    return std::unexpected("Invalid Docker image name: " + std::string(image));
  }
  return {};
}

std::expected<std::string, std::string> sanitize_container_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    char32_t cp = base::utf8::decode(name, i);
    if (letter_or_digit(cp)) {
      out.append(name.substr(start, i - start));
    } else {
      out.push_back('-');
    }
  }
  if (out.empty()) return std::unexpected(std::string("Container name cannot be empty"));
  if (out.size() > 63) return std::unexpected(std::string("Container name too long (max 63 chars)"));
  return out;
}

std::expected<void, std::string> validate_docker_command(std::string_view command) {
  if (command.empty()) return std::unexpected(std::string("Command cannot be empty"));
  if (auto label = contains_shell_metacharacters(command))
    return std::unexpected("Command blocked: contains " + *label + " — potential injection");
  return {};
}

std::expected<std::string, std::string> sandbox_container_name(const types::DockerSandboxConfig& config,
                                                               std::string_view agent_id) {
  return sanitize_container_name(config.container_prefix + "-" + std::string(base::utf8::truncate(agent_id, 8)));
}

std::vector<std::string> docker_run_args(const types::DockerSandboxConfig& config, const std::string& name,
                                         const std::filesystem::path& workspace_root) {
  std::vector<std::string> args = {"run",
                                   "-d",
                                   "--name",
                                   name,
                                   "--memory",
                                   config.memory_limit,
                                   "--cpus",
                                   format_cpus(config.cpu_limit),
                                   "--pids-limit",
                                   std::to_string(config.pids_limit),
                                   "--cap-drop",
                                   "ALL",
                                   "--security-opt",
                                   "no-new-privileges"};
  for (const auto& cap : config.cap_add) {
    bool ok = true;
    for (std::size_t i = 0; i < cap.size() && ok;) {
      char32_t cp = base::utf8::decode(cap, i);
      ok = letter_or_digit(cp) || cp == '_';
    }
    if (!ok) {
      log()->warn("Skipping invalid capability: {}", cap);
      continue;
    }
    args.push_back("--cap-add");
    args.push_back(cap);
  }
  if (config.read_only_root) args.push_back("--read-only");
  args.push_back("--network");
  args.push_back(config.network);
  for (const auto& t : config.tmpfs) {
    args.push_back("--tmpfs");
    args.push_back(t);
  }
  args.push_back("-v");
  args.push_back(base::utf8::sanitize(workspace_root.native()) + ":" + config.workdir + ":ro");
  args.push_back("-w");
  args.push_back(config.workdir);
  args.push_back(config.image);
  args.push_back("sleep");
  args.push_back("infinity");
  return args;
}

std::vector<std::string> docker_environment() {
  std::vector<std::string> out;
  for (const auto& entry : base::current_environment()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || !base::utf8::is_valid(entry)) continue;
    std::string_view name(entry.data(), eq);
    if (name == "PATH" || name == "HOME" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") ||
        name.starts_with("DOCKER_"))
      out.push_back(entry);
  }
  return out;
}

boost::asio::awaitable<bool> is_docker_available() {
  base::ChildRunOptions options;
  options.timeout = kDockerVersionTimeout;
  auto plan = docker_spec({"version", "--format", "{{.Server.Version}}"});
  auto r = co_await base::async_run_child(std::move(plan), options);
  co_return r.success();
}

boost::asio::awaitable<std::expected<SandboxContainer, std::string>> create_sandbox(
    types::DockerSandboxConfig config, std::string agent_id, std::filesystem::path workspace_root) {
  if (auto ok = validate_image_name(config.image); !ok) co_return std::unexpected(ok.error());
  auto name = sandbox_container_name(config, agent_id);
  if (!name) co_return std::unexpected(name.error());
  auto args = docker_run_args(config, *name, workspace_root);
  log()->debug("Creating Docker sandbox container={} image={}", *name, config.image);
  base::ChildRunOptions options;
  options.timeout = kDockerRunTimeout;
  auto plan = docker_spec(std::move(args));
  auto r = co_await base::async_run_child(std::move(plan), options);
  if (!r.started) co_return std::unexpected("Failed to run docker: " + base::os_error_text(r.start_error));
  if (r.timed_out)
    co_return std::unexpected("Docker create timed out after " + std::to_string(kDockerRunTimeout.count()) + "s");
  if (!r.success()) co_return std::unexpected("Docker create failed: " + trimmed_text(r.err.bytes));
  co_return SandboxContainer{trimmed_text(r.out.bytes), *name, agent_id, std::chrono::system_clock::now()};
}

boost::asio::awaitable<std::expected<ExecResult, std::string>> exec_in_sandbox(SandboxContainer container,
                                                                               std::string command,
                                                                               std::chrono::seconds timeout) {
  if (auto ok = validate_docker_command(command); !ok) co_return std::unexpected(ok.error());
  log()->debug("Executing in Docker sandbox container={}", container.container_id);
  auto out = std::make_shared<detail::CappedText>(kDockerOutputCap);
  auto err = std::make_shared<detail::CappedText>(kDockerOutputCap);
  base::ChildRunOptions options;
  options.timeout = timeout;
  options.out.max_bytes = options.err.max_bytes = 0;
  options.out.on_data = [out](std::string_view d) { out->feed(d); };
  options.err.on_data = [err](std::string_view d) { err->feed(d); };
  auto plan = docker_spec({"exec", container.container_id, "sh", "-c", command});
  auto r = co_await base::async_run_child(std::move(plan), options);
  if (!r.started) co_return std::unexpected("Docker exec failed: " + base::os_error_text(r.start_error));
  if (r.timed_out) co_return std::unexpected("Docker exec timed out after " + std::to_string(timeout.count()) + "s");
  if (r.wait_error || !r.exit) co_return std::unexpected("Docker exec failed: " + base::os_error_text(r.wait_error));
  co_return ExecResult{out->finish("... "), err->finish("... "), r.exit->code().value_or(-1)};
}

boost::asio::awaitable<std::expected<void, std::string>> destroy_sandbox(std::string target) {
  log()->debug("Destroying Docker sandbox container={}", target);
  base::ChildRunOptions options;
  options.timeout = kDockerRemoveTimeout;
  auto plan = docker_spec({"rm", "-f", target});
  auto r = co_await base::async_run_child(std::move(plan), options);
  if (!r.started) co_return std::unexpected("Failed to destroy container: " + base::os_error_text(r.start_error));
  if (r.timed_out)
    co_return std::unexpected("Failed to destroy container: timed out after " +
                              std::to_string(kDockerRemoveTimeout.count()) + "s");
  if (!r.success()) log()->warn("Docker rm failed: {} container={}", trimmed_text(r.err.bytes), target);
  co_return std::expected<void, std::string>{};
}

}  // namespace kestovan::runtime::tools
