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
#include <expected>
#include <memory>
#include <system_error>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

struct ServerOptions {
  // How long a connection may take to send a request header, and to go on sending a body.
  std::chrono::seconds read_timeout{60};
  // How long writing one piece of an answer may take before the client counts as gone.
  std::chrono::seconds write_timeout{60};
  // The largest request header accepted; larger ones get 431.
  std::size_t header_limit = 64 * 1024;
  // An unread body up to this length is skipped to keep the connection; a longer one closes it.
  std::size_t drain_limit = 256 * 1024;
};

class HttpServer {
 public:
  // Binds and listens (port 0: an ephemeral port). Fails with the system error.
  static std::expected<std::shared_ptr<HttpServer>, std::error_code> bind(boost::asio::any_io_executor ex,
                                                                          const SocketAddress& address,
                                                                          ServerOptions options = {});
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
  // Connections currently open.
  std::size_t connection_count() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestovan::api
