// The Kestovan daemon.
//
// Takes the data home's lock before anything else (a second daemon on the same home stops
// here, before it reads or writes a file), loads config.toml (a file that exists but cannot
// be read, parsed or fitted stops the daemon with the reader's error and is left as it is),
// boots the kernel, runs its background work on one multi-threaded io_context, serves the
// HTTP API there and, on SIGINT, SIGTERM or the API's shutdown route, shuts the kernel down
// and exits 0.

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/api/routes/generated_uploads.hpp"
#include "kestovan/api/routes/upload_store.hpp"
#include "kestovan/api/server/daemon_info.hpp"
#include "kestovan/api/server/http_server.hpp"
#include "kestovan/api/server/kernel_adapter.hpp"
#include "kestovan/api/server/router.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/io_pool.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/data_home_lock.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/media/media_services.hpp"
#include "kestovan/types/config/data_home.hpp"

namespace {

namespace asio = boost::asio;
using kestovan::kernel::DuskwellKernel;

std::shared_ptr<spdlog::logger> daemon_log() { return kestovan::base::logger("daemon"); }

int fail(const std::string& message) {
  std::fprintf(stderr, "kestovan: %s\n", message.c_str());
  daemon_log()->error("{}", message);
  return 1;
}

constexpr std::string_view kVersion = "0.8.0";

// Why the daemon stops: the first of a signal and the API's shutdown route wins.
class StopReason {
 public:
  void set(std::string reason) {
    {
      std::lock_guard lock(mu_);
      if (reason_) return;
      reason_ = std::move(reason);
    }
    cv_.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return reason_.has_value(); });
    return *reason_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> reason_;
};

// "127.0.0.1:50051", "[::1]:8080", "localhost:4200" (loopback).
std::optional<kestovan::api::SocketAddress> parse_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1 || port > 65535) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return kestovan::api::SocketAddress{ip, static_cast<std::uint16_t>(port)};
}

// The HTTP API as the daemon serves it.
struct ApiHost {
  std::shared_ptr<kestovan::api::ApiKernel> kernel;
  std::shared_ptr<kestovan::api::HttpServer> server;
  kestovan::api::AppStatePtr state;
  std::filesystem::path daemon_info;
};

// Waits for the shutdown route, then asks the daemon to stop once the route's answer has
// had time to reach its client.
asio::awaitable<void> watch_shutdown(kestovan::api::AppStatePtr state, StopReason* stop) {
  auto rx = state->on_shutdown();
  // A wait parked on the API's own signal must not keep the API's state alive: that would
  // be a cycle through the signal's waiters, and the kernel would never be freed.
  state.reset();
  co_await rx.wait_for([](bool s) { return s; });
  asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  co_await grace.async_wait(asio::use_awaitable);
  stop->set("shutdown route");
}

// Builds the router over the kernel and serves it on `api_listen` (loopback unless the
// configuration or DUSKWELL_LISTEN says otherwise), on the daemon's workers, then writes
// daemon.json with the bound address.
std::expected<ApiHost, std::string> serve_api(const std::shared_ptr<DuskwellKernel>& kernel,
                                              kestovan::base::IoPool& pool, StopReason& stop) {
  namespace api = kestovan::api;
  const std::string& listen_text = kernel->config().api_listen;
  auto listen = parse_listen(listen_text);
  if (!listen) return std::unexpected(fmt::format("api_listen is not an address with a port: {}", listen_text));
  const auto server_options = api::ServerOptions::from_env();
  asio::io_context& io = pool.context();
  auto bound = api::HttpServer::bind(pool.executor(), *listen, server_options, pool.executors());
  if (!bound) return std::unexpected(fmt::format("cannot listen on {}: {}", listen_text, bound.error().message()));

  ApiHost host;
  host.kernel = api::make_api_kernel(kernel);
  host.server = *bound;
  const api::SocketAddress addr = host.server->local_address();
  api::RouterOptions router_options;
  api::fill_usage_ledger_counters(router_options.counters, kernel->memory()->usage());
  api::fill_planner_counters(router_options.counters);
  api::fill_graph_memory_counters(router_options.counters);
  auto built =
      asio::co_spawn(io, api::build_router(host.kernel, addr, std::move(router_options)), asio::use_future).get();
  host.server->start(built.router->service());
  host.state = built.state;
  asio::co_spawn(io, watch_shutdown(built.state, &stop), asio::detached);

  api::DaemonInfo info{static_cast<std::uint32_t>(::getpid()), addr.to_string(),
                       kestovan::base::Timestamp::now().to_rfc3339(), std::string(kVersion), "linux"};
  host.daemon_info = kernel->config().home_dir / api::kDaemonInfoFileName;
  if (auto written = kestovan::base::write_file_atomic(host.daemon_info, kestovan::base::to_json(info)); !written)
    daemon_log()->warn("cannot write {}: {}", host.daemon_info.string(), written.error().message());
  daemon_log()->info("HTTP API listening on http://{} max_connections={}", addr.to_string(),
                     server_options.max_connections);
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file exists: the data home holds keys, the vault and every conversation, so
  // what the daemon creates there is the user's alone (folders 0700, files 0600), the home
  // folder itself included when it is made here.
  ::umask(077);
  CLI::App app{"Kestovan agent operating system daemon"};
  std::optional<std::string> config_path;
  unsigned threads = 0;
  app.add_option("-c,--config", config_path, "config.toml to load (default: the data home's)");
  app.add_option("--threads", threads,
                 "worker threads, each running its own io_context (default: one per core, at least 2)");
  // "start" is how the desktop shell launches the daemon as its sidecar; it is the default.
  std::string command = "start";
  app.add_option("command", command, "what to do: start (the default) serves the API")->check(CLI::IsMember({"start"}));
  CLI11_PARSE(app, argc, argv);

  kestovan::base::init_logging();
  std::signal(SIGPIPE, SIG_IGN);
  // Room for the API's connection bound beside the daemon's own files.
  kestovan::api::raise_open_file_limit();

  // The lock first: nothing of the data home is read or written before it is ours.
  const std::filesystem::path home = kestovan::types::duskwell_home_dir();
  auto lock = kestovan::kernel::DataHomeLock::acquire(home);
  if (!lock) return fail(lock.error());

  const std::filesystem::path path =
      config_path ? std::filesystem::path(*config_path) : kestovan::kernel::default_config_path();
  kestovan::kernel::LoadedConfig loaded = kestovan::kernel::load_config_reported(path);
  if (loaded.report.used_defaults() && loaded.report.status != kestovan::kernel::ConfigLoadStatus::Missing)
    return fail(fmt::format("cannot use {}: {}", path.string(), loaded.report.reason));
  if (!std::getenv("KESTOVAN_LOG")) kestovan::base::init_logging(loaded.config.log_level);

  // The signal handlers are installed before boot, so a signal during boot is not lost: it
  // is delivered once the worker threads run.
  auto pool = std::make_unique<kestovan::base::IoPool>(threads);
  asio::io_context& io = pool->context();
  auto signals = std::make_unique<asio::signal_set>(io, SIGINT, SIGTERM);
  StopReason stop;
  signals->async_wait([&stop](const boost::system::error_code& ec, int signo) {
    if (!ec) stop.set(signo == SIGINT ? "SIGINT" : "SIGTERM");
  });

  auto booted = DuskwellKernel::boot_with_config(std::move(loaded.config), std::move(*lock));
  if (!booted) return fail(booted.error().to_string());
  std::shared_ptr<DuskwellKernel> kernel = std::move(*booted);
  kernel->set_self_handle(kernel);
  {
    // Generated media goes to the API's upload store, which serves it.
    auto media = std::make_shared<kestovan::runtime::media::MediaServices>(*kernel->media_services());
    media->uploads = kestovan::api::make_generated_uploads();
    media->uploads_dir = kestovan::api::upload_dir();
    kernel->set_media_services(std::move(media));
  }

  if (auto started = pool->start(); !started) {
    kernel->shutdown();
    return fail("cannot start the worker threads: " + started.error());
  }

  kernel->start_background_agents(pool->executor());
  auto api = serve_api(kernel, *pool, stop);
  if (!api) {
    kernel->shutdown();
    pool->stop();
    return fail(api.error());
  }
  daemon_log()->info("Kestovan daemon running home={} pid={}", home.string(), ::getpid());

  const std::string reason = stop.wait();
  if (reason == "shutdown route")
    daemon_log()->info("Shutdown requested through the API, stopping");
  else
    daemon_log()->info("Received {}, shutting down", reason);
  api->server->stop();
  // The chat platforms go before the kernel: no message reaches an agent that is shutting down.
  asio::co_spawn(io, kestovan::api::stop_channel_bridge(api->state), asio::use_future).get();
  api->kernel->shutdown();  // once: the shutdown route may have run it already
  std::error_code removed;
  std::filesystem::remove(api->daemon_info, removed);

  pool->stop();
  signals.reset();
  api->server.reset();
  api->kernel.reset();
  // Tasks parked on the state's signals belong to the io_context: the state goes first.
  api->state.reset();
  // The kernel goes while the io_contexts still exist: its turn locks and timers belong to
  // them. Frames of tasks still suspended may hold the last kernel reference; the pool drops
  // them first thing when it goes, so the kernel then ends there instead.
  kernel.reset();
  pool.reset();
  daemon_log()->info("Kestovan daemon stopped");
  return 0;
}
