#pragma once
// The HTTP/1.1 server: accepts connections on one listener, reads requests (keep-alive,
// chunked or sized bodies, "Expect: 100-continue"), attaches the peer address to every
// request, calls the service and writes its answer, whole, streamed or as an upgrade.
//
//   auto server = HttpServer::bind(io.get_executor(), {ip::make_address("127.0.0.1"), 0});
//   auto [router, state] = co_await build_router(kernel, server->local_address());
//   server->start(router->service());
//   ...
//   server->stop();   // stops accepting and closes every connection
//
// Connections run as coroutines on the executor's threads, one operation at a time each.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

struct ServerOptions {
  // How long a connection may sit without sending anything: before its first request and
  // between requests on a kept-alive connection.
  std::chrono::seconds idle_timeout{30};
  // How long a request header may take from its first byte to its end.
  std::chrono::seconds header_timeout{10};
  // How long a body may pause before the client counts as stalled.
  std::chrono::seconds read_timeout{60};
  // How long writing one piece of an answer may take before the client counts as gone.
  std::chrono::seconds write_timeout{60};
  // The largest request header accepted; larger ones get 431.
  std::size_t header_limit = 64 * 1024;
  // An unread body up to this length is skipped to keep the connection; a longer one closes it.
  std::size_t drain_limit = 256 * 1024;
  // Connections open at once, upgraded ones included. At the bound a new connection takes
  // the place of the one that has waited longest for a request; when every connection is
  // busy with a request, the new one is answered 503 and closed. Either way the listener
  // keeps accepting, and the descriptor table never fills.
  std::size_t max_connections = 1024;

  // The defaults with KESTOVAN_API_MAX_CONNECTIONS, KESTOVAN_API_IDLE_TIMEOUT_SEC and
  // KESTOVAN_API_HEADER_TIMEOUT_SEC applied; the connection bound is then kept below half of
  // the process's descriptor limit (RLIMIT_NOFILE).
  static ServerOptions from_env();
};

// Raises the soft RLIMIT_NOFILE towards the hard limit (at most `wanted`); returns the soft
// limit in force afterwards.
std::uint64_t raise_open_file_limit(std::uint64_t wanted = 65536);

class HttpServer {
 public:
  // Binds and listens (port 0: an ephemeral port). Fails with the system error. The listener
  // runs on `ex`; accepted connections are dealt in turn to `connection_executors` (an
  // IoPool's workers), each running on its own from then on, or all run on `ex` when none
  // are given.
  static std::expected<std::shared_ptr<HttpServer>, std::error_code> bind(
      boost::asio::any_io_executor ex, const SocketAddress& address, ServerOptions options = {},
      std::vector<boost::asio::any_io_executor> connection_executors = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address actually bound.
  SocketAddress local_address() const;
  // Starts accepting; requests go to `service` until stop().
  void start(Service service);
  // Stops accepting and closes every open connection; a request in progress loses its
  // connection. Safe to call from any thread, more than once.
  void stop();
  // Connections currently open (not counting upgraded ones).
  std::size_t connection_count() const;
  // Upgraded connections whose handler is still running.
  std::size_t upgraded_count() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestovan::api
