#include "kestovan/runtime/tools/docker_exec.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/tools/docker_sandbox.hpp"
#include "runtime_log.hpp"
#include "tools/async_lock.hpp"

namespace kestovan::runtime::tools {

namespace {

// One lock per container name: calls of one agent take turns instead of colliding.
std::shared_ptr<detail::AsyncLock> name_lock(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<detail::AsyncLock>> locks;
  std::lock_guard g(mu);
  auto& lock = locks[name];
  if (!lock) lock = std::make_shared<detail::AsyncLock>();
  return lock;
}

// Holds a container name for one call. A call that goes away while its container may exist
// (abandoned by the caller's time limit) still removes it, on a thread of its own, before the
// name is free for the next call.
class NameSession {
 public:
  NameSession(std::shared_ptr<detail::AsyncLock> lock, std::string name)
      : lock_(std::move(lock)), name_(std::move(name)) {}
  NameSession(const NameSession&) = delete;
  NameSession& operator=(const NameSession&) = delete;
  ~NameSession() {
    if (!container_may_exist) {
      lock_->unlock();
      return;
    }
    auto cleanup = [lock = lock_, name = name_] {
      base::ChildSpec plan;
      plan.program = "docker";
      plan.args = {"rm", "-f", name};
      plan.env = docker_environment();
      base::ChildRunOptions options;
      options.timeout = kDockerRemoveTimeout;
      (void)base::run_child(plan, options);
      lock->unlock();
    };
    try {
      std::thread(cleanup).detach();
    } catch (...) {
      cleanup();
    }
  }
  bool container_may_exist = false;

 private:
  std::shared_ptr<detail::AsyncLock> lock_;
  std::string name_;
};

// Pretty-printed, keys in order; built outside the coroutine (g++ 12 mishandles braced lists there).
ToolOutcome docker_answer(const std::string& container_id, const ExecResult& result) {
  try {
    nlohmann::json answer{{"container_id", container_id},
                          {"exit_code", result.exit_code},
                          {"stderr", result.stderr_text},
                          {"stdout", result.stdout_text}};
    return answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected("Serialize error: " + std::string(e.what()));
  }
}

}  // namespace

boost::asio::awaitable<ToolOutcome> tool_docker_exec(nlohmann::json input, DockerExecContext ctx) {
  if (!ctx.config) co_return std::unexpected(std::string("Docker sandbox not configured"));
  const auto& config = *ctx.config;
  if (!config.enabled)
    co_return std::unexpected(std::string("Docker sandbox is disabled. Set docker.enabled=true in config."));
  if (!input.is_object() || !input.contains("command") || !input["command"].is_string())
    co_return std::unexpected(std::string("Missing 'command' parameter"));
  const std::string command = input["command"].get<std::string>();
  if (!ctx.workspace_root) co_return std::unexpected(std::string("Docker exec requires a workspace directory"));
  const std::string agent_id = ctx.agent_id.value_or("default");
  if (!co_await is_docker_available())
    co_return std::unexpected(
        std::string("Docker is not available on this system. Install Docker to use docker_exec."));
  if (auto ok = validate_image_name(config.image); !ok) co_return std::unexpected(ok.error());
  auto name = sandbox_container_name(config, agent_id);
  if (!name) co_return std::unexpected(name.error());

  auto lock = name_lock(*name);
  co_await lock->lock();
  NameSession session(lock, *name);
  session.container_may_exist = true;
  // A container left behind under this name (a removal that failed before) would block the run.
  (void)co_await destroy_sandbox(*name);
  auto container = co_await create_sandbox(config, agent_id, *ctx.workspace_root);
  if (!container) {
    // A run that failed after creating (or timed out while creating) may leave it behind.
    if (co_await destroy_sandbox(*name)) session.container_may_exist = false;
    co_return std::unexpected(container.error());
  }
  auto result = co_await exec_in_sandbox(*container, command, std::chrono::seconds(config.timeout_secs));
  if (auto removed = co_await destroy_sandbox(container->container_id); !removed) {
    log()->warn("Failed to destroy Docker sandbox: {}", removed.error());
  } else {
    session.container_may_exist = false;
  }
  if (!result) co_return std::unexpected(result.error());
  co_return docker_answer(container->container_id, *result);
}

}  // namespace kestovan::runtime::tools
