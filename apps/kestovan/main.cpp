// The Kestovan daemon.
//
// Takes the data home's lock before anything else (a second daemon on the same home stops
// here, before it reads or writes a file), loads config.toml (a file that exists but cannot
// be read, parsed or fitted stops the daemon with the reader's error and is left as it is),
// boots the kernel, runs its background work on one multi-threaded io_context and, on
// SIGINT or SIGTERM, shuts the kernel down and exits 0.

#include <fmt/core.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestovan/base/log.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/data_home_lock.hpp"
#include "kestovan/kernel/kernel.hpp"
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

// Where the HTTP API joins: build the router over the kernel and serve it on `api_listen`
// (loopback) on the same io_context, returning once the listener is bound. Until the API
// library is part of the build the daemon runs without it.
void serve_api(const std::shared_ptr<DuskwellKernel>& kernel, asio::io_context& io) {
  (void)io;
  daemon_log()->info("HTTP API: not available in this build listen={}", kernel->config().api_listen);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Kestovan agent operating system daemon"};
  std::optional<std::string> config_path;
  unsigned threads = 0;
  app.add_option("-c,--config", config_path, "config.toml to load (default: the data home's)");
  app.add_option("--threads", threads, "worker threads of the io_context (default: one per core, at least 2)");
  CLI11_PARSE(app, argc, argv);

  kestovan::base::init_logging();
  std::signal(SIGPIPE, SIG_IGN);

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
  auto io = std::make_unique<asio::io_context>();
  auto signals = std::make_unique<asio::signal_set>(*io, SIGINT, SIGTERM);
  std::promise<int> stop_signal;
  signals->async_wait([&stop_signal](const boost::system::error_code& ec, int signo) {
    if (!ec) stop_signal.set_value(signo);
  });

  auto booted = DuskwellKernel::boot_with_config(std::move(loaded.config), std::move(*lock));
  if (!booted) return fail(booted.error().to_string());
  std::shared_ptr<DuskwellKernel> kernel = std::move(*booted);
  kernel->set_self_handle(kernel);

  auto work = asio::make_work_guard(*io);
  const unsigned count = threads > 0 ? threads : std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < count; ++i) pool.emplace_back([&io] { io->run(); });

  kernel->start_background_agents(io->get_executor());
  serve_api(kernel, *io);
  daemon_log()->info("Kestovan daemon running home={} pid={}", home.string(), ::getpid());

  const int signo = stop_signal.get_future().get();
  daemon_log()->info("Received {}, shutting down", signo == SIGINT ? "SIGINT" : "SIGTERM");
  kernel->shutdown();

  work.reset();
  io->stop();
  for (auto& t : pool) t.join();
  signals.reset();
  io.reset();      // drops the frames of tasks that were still suspended, with their kernel references
  kernel.reset();  // closes the database; the data-home lock goes last
  daemon_log()->info("Kestovan daemon stopped");
  return 0;
}
