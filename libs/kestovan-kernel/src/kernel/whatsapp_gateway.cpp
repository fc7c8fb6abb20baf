// The WhatsApp Web gateway's set-up in the data home and its supervision as a child process.

#include "kestovan/kernel/whatsapp_gateway.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "embedded_assets.hpp"
#include "kernel_internal.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/registry.hpp"
#include "kestovan/kernel/supervisor.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void KernelBackground::set_whatsapp_gateway_pid(DuskwellKernel& k, std::optional<std::uint32_t> pid) {
  std::lock_guard lock(k.whatsapp_gateway_mutex_);
  k.whatsapp_gateway_pid_ = pid;
}

const BackgroundTimings& KernelBackground::timings(const DuskwellKernel& k) { return k.timings_; }

std::optional<std::uint32_t> DuskwellKernel::whatsapp_gateway_pid() const {
  std::lock_guard lock(whatsapp_gateway_mutex_);
  return whatsapp_gateway_pid_;
}

namespace whatsapp_gateway {

namespace {

std::string_view embedded(std::string_view name) {
  for (const auto& file : detail::whatsapp_gateway_files())
    if (file.relative_path == name) return file.bytes;
  return {};
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::error_code write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::error_code(errno ? errno : EIO, std::system_category());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::error_code(errno ? errno : EIO, std::system_category());
  return {};
}

// The kernel's own environment with `extra` set over it.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env = base::current_environment();
  for (const auto& [name, value] : extra) base::env_set(env, name, value);
  return env;
}

std::string exit_text(const base::ChildExit& exit) {
  if (auto code = exit.code()) return fmt::format("exit status: {}", *code);
  if (auto sig = exit.signal()) return fmt::format("signal: {}", *sig);
  return fmt::format("wait status {}", exit.raw);
}

// Waits for the child's end without holding a thread (without reaping it, where the system
// lets a descriptor tell the end).
asio::awaitable<void> wait_for_exit(base::ChildProcess& child) {
  auto ex = co_await asio::this_coro::executor;
  if (const int fd = child.exit_fd(); fd >= 0) {
    asio::posix::stream_descriptor exit_fd(ex, ::dup(fd));
    co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  } else {
    asio::steady_timer timer(ex);
    while (!child.try_wait()) {
      timer.expires_after(std::chrono::milliseconds(200));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

struct Supervision {
  fs::path dir;
  std::string kernel_url;
  std::string default_agent;
  std::string token;
  std::string api_key;        // the gateway forwards with it; empty when the API has none
  std::string allowed_users;  // comma-separated; the gateway drops every other sender
};

// Not a coroutine: g++ 12 mishandles aggregates built inside coroutine bodies.
base::ChildSpec gateway_plan(const Supervision& s) {
  base::ChildSpec plan;
  plan.program = "node";
  plan.args = {"index.js"};
  plan.cwd = s.dir;
  plan.env = child_environment({{"WHATSAPP_GATEWAY_PORT", std::to_string(kGatewayPort)},
                                {"DUSKWELL_URL", s.kernel_url},
                                {"DUSKWELL_DEFAULT_AGENT", s.default_agent},
                                {std::string(kGatewayTokenEnv), s.token},
                                {"DUSKWELL_API_KEY", s.api_key},
                                {"WHATSAPP_ALLOWED_USERS", s.allowed_users}});
  plan.stdin_mode = plan.stdout_mode = plan.stderr_mode = base::ChildStdio::Inherit;
  return plan;
}

asio::awaitable<void> supervise(DuskwellKernel& kernel, Supervision s) {
  auto log = kernel_log();
  const BackgroundTimings& timings = KernelBackground::timings(kernel);
  std::uint32_t restarts = 0;
  for (;;) {
    log->info("Starting WhatsApp Web gateway (attempt {})", restarts + 1);
    const base::ChildSpec plan = gateway_plan(s);
    auto child = base::ChildProcess::spawn(plan);
    if (!child) {
      log->warn("Failed to spawn WhatsApp gateway: {}", base::os_error_text(child.error()));
      co_return;
    }
    KernelBackground::set_whatsapp_gateway_pid(kernel, child->pid());
    log->info("WhatsApp Web gateway started (PID {})", child->pid());
    co_await wait_for_exit(*child);
    // Cleared before the reaping frees the id, so shutdown never signals a reused one.
    KernelBackground::set_whatsapp_gateway_pid(kernel, std::nullopt);
    auto ended = child->wait();
    if (!ended) {
      log->warn("WhatsApp gateway wait error: {}", base::os_error_text(ended.error()));
    } else if (kernel.supervisor().is_shutting_down()) {
      log->info("WhatsApp gateway stopped (daemon shutting down)");
      co_return;
    } else if (ended->code() != 0) {
      log->warn("WhatsApp gateway crashed ({}), restart {}/{}", exit_text(*ended), restarts + 1, kRestartBudget);
    } else {
      log->info("WhatsApp gateway exited cleanly");
      co_return;
    }
    ++restarts;
    if (restarts > kRestartBudget - 1) {
      log->warn("WhatsApp gateway exceeded max restarts ({}), giving up", kRestartBudget);
      co_return;
    }
    const auto delay = timings.whatsapp_restart_delays[restarts - 1];
    log->info("Restarting WhatsApp gateway in {}s...", std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    // The wait ends early on shutdown, so a stopping kernel never waits out a restart delay.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    auto stop = kernel.supervisor().subscribe();
    if (!co_await KernelBackground::tick_or_shutdown(kernel, timer, stop)) co_return;
  }
}

}  // namespace

fs::path gateway_dir(const fs::path& home_dir) { return home_dir / "whatsapp-gateway"; }

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

std::expected<bool, std::error_code> write_if_changed(const fs::path& path, std::string_view content) {
  fs::path digest_file = path;
  digest_file.replace_extension("hash");
  const std::string digest = fnv1a_hex(content);
  if (auto stored = read_text(digest_file); stored && base::utf8::trim(*stored) == digest) return false;
  if (auto ec = write_bytes(path, content)) return std::unexpected(ec);
  if (auto ec = write_bytes(digest_file, digest)) return std::unexpected(ec);
  return true;
}

asio::awaitable<bool> node_available() {
  base::ChildSpec plan;
  plan.program = "node";
  plan.args = {"--version"};
  plan.env = base::current_environment();
  plan.stdout_mode = plan.stderr_mode = base::ChildStdio::Null;
  const base::ChildRunResult run = co_await base::async_run_child(std::move(plan));
  co_return run.success();
}

asio::awaitable<std::expected<void, std::string>> ensure_gateway_installed(fs::path dir) {
  auto log = kernel_log();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return std::unexpected(fmt::format("Failed to create gateway dir: {}", ec.message()));
  auto program = write_if_changed(dir / "index.js", embedded("index.js"));
  if (!program) co_return std::unexpected(fmt::format("Write index.js: {}", program.error().message()));
  auto manifest = write_if_changed(dir / "package.json", embedded("package.json"));
  if (!manifest) co_return std::unexpected(fmt::format("Write package.json: {}", manifest.error().message()));

  if (!fs::exists(dir / "node_modules", ec) || *manifest) {
    log->info("Installing WhatsApp gateway npm dependencies...");
    base::ChildSpec plan;
    plan.program = "npm";
    // Exact versions in the manifest, and no package's install scripts: what runs is the
    // code of the named releases only.
    plan.args = {"install", "--production", "--ignore-scripts"};
    plan.cwd = dir;
    plan.env = base::current_environment();
    const base::ChildRunResult run = co_await base::async_run_child(std::move(plan));
    if (!run.started)
      co_return std::unexpected(fmt::format("npm install failed to start: {}", base::os_error_text(run.start_error)));
    if (!run.success())
      co_return std::unexpected(fmt::format("npm install failed: {}", base::utf8::sanitize(run.err.bytes)));
    log->info("WhatsApp gateway npm dependencies installed");
  } else if (*program) {
    log->info("WhatsApp gateway index.js updated (binary upgrade)");
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> start_whatsapp_gateway(std::shared_ptr<DuskwellKernel> kernel) {
  auto log = kernel_log();
  const types::KernelConfig& cfg = kernel->config();
  if (!cfg.channels.whatsapp) co_return;
  if (!co_await node_available()) {
    log->warn(
        "WhatsApp Web gateway requires Node.js >= 18 but `node` was not found. Install Node.js to enable WhatsApp "
        "Web integration.");
    co_return;
  }
  fs::path dir = gateway_dir(cfg.home_dir);
  auto installed = co_await ensure_gateway_installed(dir);
  if (!installed) {
    log->warn("WhatsApp Web gateway setup failed: {}", installed.error());
    co_return;
  }
  Supervision s;
  s.dir = std::move(dir);
  s.kernel_url = "http://" + cfg.api_listen;
  const std::string name = cfg.channels.whatsapp->default_agent.value_or("assistant");
  const auto agent = kernel->registry().find_by_name(name);
  s.default_agent = agent ? agent->id.to_string() : name;
  auto token = base::random_hex(32);
  if (!token) {
    log->warn("WhatsApp Web gateway setup failed: no random token for its API");
    co_return;
  }
  s.token = std::move(*token);
  s.api_key = std::string(base::utf8::trim(cfg.api_key));
  for (const auto& user : cfg.channels.whatsapp->allowed_users) {
    if (!s.allowed_users.empty()) s.allowed_users += ',';
    s.allowed_users += user;
  }
  types::publish_process_env(std::string(kGatewayTokenEnv), s.token);
  const std::string url = fmt::format("http://127.0.0.1:{}", kGatewayPort);
  types::publish_process_env(std::string(kGatewayUrlEnv), url);
  log->info("WHATSAPP_WEB_GATEWAY_URL set to {}", url);
  co_await supervise(*kernel, std::move(s));
}

}  // namespace whatsapp_gateway

}  // namespace kestovan::kernel
