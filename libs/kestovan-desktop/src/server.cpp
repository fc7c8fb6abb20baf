#include "kestovan/desktop/server.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "desktop_log.hpp"
#include "kestovan/api/server/http_server.hpp"
#include "kestovan/api/server/kernel_adapter.hpp"
#include "kestovan/api/server/router.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/io_pool.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/desktop/shell.hpp"
#include "kestovan/desktop/sidecar.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::desktop {

namespace asio = boost::asio;

std::map<std::string, std::string, std::less<>> parse_env_file(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::utf8::trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::utf8::trim(line.substr(0, eq));
    std::string_view value = base::utf8::trim(line.substr(eq + 1));
    if (value.size() >= 2 &&
        ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
      value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    // A name or value no environment can hold is left out.
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) continue;
    out.emplace(std::string(key), std::string(value));  // the first line of a key wins
  }
  return out;
}

std::map<std::string, std::string, std::less<>> load_home_env_files(const std::filesystem::path& home) {
  std::map<std::string, std::string, std::less<>> out;
  for (const char* name : {".env", "secrets.env"}) {
    auto text = base::read_file(home / name);
    if (!text || !base::utf8::is_valid(*text)) continue;
    for (auto& [key, value] : parse_env_file(*text)) {
      if (types::process_env(key)) continue;  // the process wins
      out.emplace(key, std::move(value));     // ".env" wins over "secrets.env"
    }
  }
  return out;
}

struct ServerHandle::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool clean = false;
  std::unique_ptr<base::IoPool> io;
  std::shared_ptr<api::ApiKernel> api_kernel;
  std::shared_ptr<api::HttpServer> server;
};

namespace {

// The embedded server's runtime: one worker per core with 8 MiB stacks.
constexpr std::size_t kWorkerStack = 8u * 1024u * 1024u;

bool drained(const api::HttpServer& server) { return server.connection_count() == 0 && server.upgraded_count() == 0; }

void run_embedded_server(std::shared_ptr<ServerHandle::Shared> s, std::shared_ptr<kernel::DuskwellKernel> kernel,
                         api::SocketAddress addr, ServerSettings settings,
                         std::function<void(const std::filesystem::path&)> mark_clean_shutdown) {
  auto log = desktop_log();
  bool fatal = false;
  try {
    if (auto started = s->io->start(); !started) {
      log->error("Failed to create the runtime of the embedded server: {}", started.error());
      return;
    }
    kernel->start_background_agents(s->io->executor());
    api::RouterOptions options;
    api::fill_usage_ledger_counters(options.counters, kernel->memory()->usage());
    auto built =
        asio::co_spawn(s->io->context(), api::build_router(s->api_kernel, addr, std::move(options)), asio::use_future)
            .get();
    s->server->start(built.router->service());
    log->info("Kestovan embedded server listening on http://{}", addr.to_string());

    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->stop; });
    log->info("Embedded server received shutdown signal");
    // Open requests get a bounded time to finish; then every connection and stream closes.
    const auto deadline = std::chrono::steady_clock::now() + settings.drain_limit;
    while (!drained(*s->server) && std::chrono::steady_clock::now() < deadline)
      s->cv.wait_for(lock, std::chrono::milliseconds(20));
    lock.unlock();
    s->server->stop();
    built = {};
  } catch (const std::exception& e) {
    fatal = true;
    log->error("Embedded server error: {}", e.what());
    if (s->server) s->server->stop();
  }
  if (!fatal) {
    mark_clean_shutdown(kernel->config().home_dir);
    log_unavailable_once("channel bridge stop");
  }
  // The kernel's shutdown still needs its runtime here, so it runs before the workers stop.
  s->api_kernel->shutdown();
  s->io->stop();
  std::lock_guard lock(s->mu);
  s->clean = !fatal;
}

}  // namespace

ServerHandle::ServerHandle(ServerHandle&&) noexcept = default;
ServerHandle& ServerHandle::operator=(ServerHandle&&) noexcept = default;

void ServerHandle::signal_stop() {
  if (!shutdown_started_) return;
  bool expected = false;
  if (!shutdown_started_->compare_exchange_strong(expected, true)) return;
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
}

ServerHandle::~ServerHandle() {
  signal_stop();
  if (server_thread_ && server_thread_->joinable()) server_thread_->detach();
}

bool ServerHandle::ended_cleanly() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mu);
  return shared_->clean;
}

void ServerHandle::shutdown() {
  if (!shutdown_started_) return;
  const bool first = !shutdown_started_->load();
  signal_stop();
  if (!first) return;
  if (server_thread_) {
    if (server_thread_->joinable()) server_thread_->join();
    server_thread_.reset();
  }
  if (shared_ && shared_->api_kernel) shared_->api_kernel->shutdown();  // once: a no-op after the thread's
  if (sidecar_child_) {
    if (!sidecar_child_->reaped()) ::kill(static_cast<pid_t>(sidecar_child_->pid()), SIGKILL);
    (void)sidecar_child_->take_stdin();
    (void)sidecar_child_->wait();
    sidecar_child_.reset();
  }
  desktop_log()->info("Kestovan embedded server stopped");
  // The kernel goes while its io_contexts still exist: its timers and locks belong to them.
  if (shared_) {
    shared_->server.reset();
    shared_->api_kernel.reset();
  }
  kernel_.reset();
  if (shared_) shared_->io.reset();
}

std::expected<ServerHandle, std::string> start_server(const ServerSettings& settings) {
  auto log = desktop_log();
  const bool sidecar_mode = sidecar::use_sidecar_daemon();
  if (!sidecar_mode) {
    // Published for the system's own readers; children get it in their explicit environments.
    if (!types::process_env("PLIX_ALLOW_IR_DECLARED_ADAPTERS"))
      types::publish_process_env("PLIX_ALLOW_IR_DECLARED_ADAPTERS", "1");
  }
  sidecar::spawn_sidecar_updater();

  ServerHandle handle;
  handle.shutdown_started_ = std::make_shared<std::atomic<bool>>(false);
  handle.shared_ = std::make_shared<ServerHandle::Shared>();
  const std::filesystem::path home = types::duskwell_home_dir();
  if (sidecar_mode) {
    auto started = sidecar::start_sidecar_daemon(home);
    if (!started) return std::unexpected(started.error());
    log->info("Kestovan sidecar daemon on http://127.0.0.1:{}", started->port);
    handle.port_ = started->port;
    handle.sidecar_child_.emplace(std::move(started->child));
    return handle;
  }

  // The env files' pairs become the kernel's dotenv credentials; the environment is left alone.
  auto pairs = load_home_env_files(home);

  auto& s = *handle.shared_;
  s.io = std::make_unique<base::IoPool>(0, kWorkerStack);
  auto bound = api::HttpServer::bind(s.io->executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                     api::ServerOptions::from_env(), s.io->executors());
  if (!bound) return std::unexpected(bound.error().message());
  s.server = *bound;
  const api::SocketAddress addr = s.server->local_address();

  types::KernelConfig config = kernel::load_config();
  std::error_code ec;
  if (!std::filesystem::exists(kernel::default_config_path(), ec)) kernel::apply_desktop_bundled_llm_defaults(config);
  config.api_listen = fmt::format("127.0.0.1:{}", addr.port);

  kernel::BootOptions boot;
  boot.ignore_listen_env = true;  // the desktop's listener is fixed, whatever DUSKWELL_LISTEN says
  boot.dotenv.emplace(pairs.begin(), pairs.end());
  auto booted = kernel::DuskwellKernel::boot_with_config(std::move(config), std::move(boot));
  for (auto& [k, v] : pairs) std::fill(v.begin(), v.end(), '\0');
  if (!booted) {
    s.server->stop();
    return std::unexpected(booted.error().to_string());
  }
  handle.kernel_ = std::shared_ptr<kernel::DuskwellKernel>(std::move(*booted));
  handle.kernel_->set_self_handle(handle.kernel_);
  s.api_kernel = api::make_api_kernel(handle.kernel_);
  handle.port_ = addr.port;
  log->info("Kestovan embedded server bound to http://127.0.0.1:{}", addr.port);

  std::function<void(const std::filesystem::path&)> mark = NeighbourServices::unavailable().mark_clean_shutdown;
  if (settings.mark_clean_shutdown) mark = settings.mark_clean_shutdown;
  try {
    handle.server_thread_.emplace([shared = handle.shared_, kernel = handle.kernel_, addr, settings, mark] {
      pthread_setname_np(pthread_self(), "kestovan-server");
      run_embedded_server(shared, kernel, addr, settings, mark);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return handle;
}

}  // namespace kestovan::desktop
