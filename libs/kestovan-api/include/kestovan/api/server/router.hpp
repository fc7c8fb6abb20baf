#pragma once
// build_router turns a booted kernel into the daemon's whole HTTP API: the shared AppState,
// every route of the route table, and the seven layers every request passes, from the
// outside in: CORS, tracing, compression, request logging, security headers, the per-IP
// rate limit, authentication; then the route's handler.
// It also starts the dashboard's hourly update check for the data home, once per router.
//
// The host binds the listener first, builds the router with the bound address and serves
// it (http_server.hpp):
//
//   auto server = *HttpServer::bind(ex, listen);
//   auto built = co_await build_router(kernel, server->local_address());
//   server->start(built.router->service());
//   co_await built.state->on_shutdown().wait_for([](bool s) { return s; });
//   server->stop();

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

// The per-IP budget: `burst` cost units, one unit back every `emission_interval`.
struct RateLimitSettings {
  std::uint32_t burst = 500;
  std::chrono::nanoseconds emission_interval = std::chrono::milliseconds(120);
};

struct RouterOptions {
  std::shared_ptr<DashboardAssets> dashboard;  // none: default_dashboard()
  std::vector<ChannelCommand> channel_commands = default_channel_commands();
  CounterSources counters = CounterSources::empty_figures();
  RateLimitSettings rate_limit;
  // The rate limiter's clock in nanoseconds (monotonic by default), for tests.
  std::function<std::uint64_t()> clock_ns;
};

class Router {
 public:
  class Impl;
  explicit Router(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // One request through all seven layers and the route table.
  boost::asio::awaitable<Response> handle(Request& req) const;
  // The same, as the server's service.
  Service service() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct BuiltRouter {
  std::shared_ptr<Router> router;
  AppStatePtr state;
};

// Builds the router over the kernel for a listener bound to `listen_addr`. Never fails;
// what goes wrong inside is logged.
boost::asio::awaitable<BuiltRouter> build_router(std::shared_ptr<ApiKernel> kernel, SocketAddress listen_addr,
                                                 RouterOptions options = {});

}  // namespace kestovan::api
