#pragma once
// The pieces of boot and background start, each in the source file named after its Part of
// the kernel's life, with access to the kernel's members.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <string_view>

#include "kernel_log.hpp"
#include "kestovan/kernel/kernel.hpp"

namespace kestovan::kernel {

// Logs, once per call site, that a step's subsystem is not part of this build, so that a
// missing feature is never a silent no-op.
void log_unavailable(std::string_view step);

// Deletes dropped conversations' sessions on the configured inference service (the
// environment's address, else the "plixlang" provider URL); inference_teardown.cpp.
std::shared_ptr<InferenceTeardown> make_inference_teardown(const types::KernelConfig& config,
                                                           const DuskwellKernel& kernel);

struct KernelBoot {
  static void setup_llm_drivers(DuskwellKernel& k);           // boot_drivers.cpp
  static void setup_embedding_driver(DuskwellKernel& k);      // boot_drivers.cpp
  static void compose_mcp_servers(DuskwellKernel& k);         // boot_mcp.cpp
  static void setup_pairing(DuskwellKernel& k);               // boot.cpp
  static void run_usage_ledger_backfills(DuskwellKernel& k);  // boot.cpp
  static void restore_agents(DuskwellKernel& k);              // restore.cpp
  static void clean_up_probe_agents(DuskwellKernel& k);       // boot.cpp
  static void spawn_default_assistant(DuskwellKernel& k);     // restore.cpp
  static void validate_routing_models(DuskwellKernel& k);     // restore.cpp
  static void materialize_plix_files(DuskwellKernel& k);      // boot.cpp
  static void setup_cron(DuskwellKernel& k);                  // cron_boot.cpp
  static void reconcile_cron(DuskwellKernel& k);              // cron_boot.cpp
};

struct KernelBackground {
  // Runs `body(kernel)` as a background task that holds its own strong reference to the
  // kernel and is counted until its coroutine ends (or is destroyed with its io_context).
  // An exception ends that task alone.
  template <class Body>
  static void spawn(const std::shared_ptr<DuskwellKernel>& kernel, const boost::asio::any_io_executor& ex,
                    std::string_view name, Body body) {
    kernel->tasks_.started();
    // A strand of its own: a task that races its work against the shutdown signal cancels
    // the loser on the thread the loser runs on.
    boost::asio::co_spawn(
        boost::asio::make_strand(ex),
        [kernel, name, body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
          struct Finished {
            DuskwellKernel* k;
            ~Finished() { k->tasks_.finished(); }
          } finished{kernel.get()};
          try {
            co_await body(*kernel);
          } catch (const std::exception& e) {
            kernel_log()->warn("Background task failed task={} error={}", name, e.what());
          }
        },
        boost::asio::detached);
  }

  // Waits for the timer or the shutdown signal, whichever comes first; true when the timer
  // fired and shutdown has not begun.
  static boost::asio::awaitable<bool> tick_or_shutdown(DuskwellKernel& k, boost::asio::steady_timer& timer,
                                                       base::WatchReceiver<bool>& stop);

  // Runs `pass` every `period` until shutdown; the first pass comes one full period after
  // the start, and ticks missed by a long pass complete at once.
  template <class Pass>
  static boost::asio::awaitable<void> every(DuskwellKernel& k, std::chrono::milliseconds period, Pass pass) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto stop = k.supervisor().subscribe();
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      timer.expires_at(next);
      if (!co_await tick_or_shutdown(k, timer, stop)) co_return;
      next += period;
      co_await pass(k);
    }
  }

  static boost::asio::awaitable<void> metering_cleanup_pass(DuskwellKernel& k);  // maintenance.cpp
  static boost::asio::awaitable<void> consolidation_pass(DuskwellKernel& k);     // maintenance.cpp
  static boost::asio::awaitable<void> probe_local_providers(DuskwellKernel& k);  // maintenance.cpp
  static boost::asio::awaitable<void> mcp_startup(DuskwellKernel& k);            // background.cpp
  static boost::asio::awaitable<void> a2a_discovery(DuskwellKernel& k,
                                                    std::vector<types::ExternalAgent> agents);  // a2a_discovery.cpp

  static void set_whatsapp_gateway_pid(DuskwellKernel& k, std::optional<std::uint32_t> pid);  // whatsapp_gateway.cpp
  static const BackgroundTimings& timings(const DuskwellKernel& k);                           // whatsapp_gateway.cpp
};

}  // namespace kestovan::kernel
