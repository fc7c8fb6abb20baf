#include "kestovan/channels/webhook/listener.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <map>

#include "kestovan/base/ascii.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string_view> WebhookRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct WebhookListener::Impl {
  Impl(asio::any_io_executor ex, WebhookListenerOptions opts)
      : strand(asio::make_strand(std::move(ex))), acceptor(strand), options(std::move(opts)) {}

  struct Route {
    std::string method;
    std::string path;
    WebhookHandler handler;
  };

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  WebhookListenerOptions options;
  std::vector<Route> routes;
  // Touched on the strand only.
  std::map<std::uint64_t, std::shared_ptr<beast::tcp_stream>> connections;
  std::uint64_t next_id = 0;
  bool stopped = false;

  void close_all() {
    stopped = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& [id, stream] : connections) stream->socket().close(ec);
    connections.clear();
    routes.clear();  // lets go of what the handlers hold, such as an adapter's queue
  }
};

namespace {

using Impl = WebhookListener::Impl;

asio::awaitable<WebhookResponse> answer(const std::shared_ptr<Impl>& impl, WebhookRequest request) {
  bool path_known = false;
  for (const auto& r : impl->routes) {
    if (r.path != request.path && r.path != "*") continue;
    path_known = true;
    if (r.method != request.method) continue;
    // A copy: `stop` may clear the routes while the handler runs.
    WebhookHandler handler = r.handler;
    try {
      co_return co_await handler(std::move(request));
    } catch (const std::exception&) {
      co_return WebhookResponse{.status = 500, .body = "Internal Server Error"};
    }
  }
  if (path_known) co_return WebhookResponse{.status = 405, .body = "Method Not Allowed"};
  co_return WebhookResponse{.status = 404, .body = "Not Found"};
}

asio::awaitable<void> write_plain(beast::tcp_stream& stream, unsigned version, const WebhookResponse& r, bool keep_alive,
                                  std::chrono::milliseconds timeout, bool& ok) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keep_alive);
  res.body() = r.body;
  res.prepare_payload();
  stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  ok = !ec;
}

asio::awaitable<void> session(std::shared_ptr<Impl> impl, std::uint64_t id, std::shared_ptr<beast::tcp_stream> stream) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(impl->options.body_limit);
    stream->expires_after(first ? impl->options.read_timeout : impl->options.idle_timeout);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      bool ok = false;
      const WebhookResponse too_large{.status = 413, .body = "Payload Too Large"};
      co_await write_plain(*stream, 11, too_large, false, impl->options.read_timeout, ok);
      break;
    }
    if (ec) break;
    auto& req = parser.get();
    WebhookRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.body = std::move(req.body());
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    // A handler may wait for room in an adapter's queue; that wait is not a read.
    stream->expires_never();
    WebhookResponse response = co_await answer(impl, std::move(request));
    if (impl->stopped) break;
    bool ok = false;
    co_await write_plain(*stream, version, response, keep_alive, impl->options.read_timeout, ok);
    if (!ok || !keep_alive) break;
  }
  boost::system::error_code ec;
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
  impl->connections.erase(id);
}

asio::awaitable<std::expected<void, std::string>> accept_loop(std::shared_ptr<Impl> impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (impl->stopped) co_return std::expected<void, std::string>{};
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_descriptors) {
        continue;
      }
      co_return std::unexpected(ec.message());
    }
    if (impl->connections.size() >= impl->options.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::uint64_t id = impl->next_id++;
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    impl->connections.emplace(id, stream);
    asio::co_spawn(impl->strand, session(impl, id, std::move(stream)), asio::detached);
  }
}

}  // namespace

std::expected<std::shared_ptr<WebhookListener>, std::string> WebhookListener::bind(asio::any_io_executor executor,
                                                                                   WebhookListenerOptions options) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(impl->options.bind_address, ec);
  if (ec) return std::unexpected(fmt::format("invalid bind address {}: {}", impl->options.bind_address, ec.message()));
  tcp::endpoint endpoint(address, impl->options.port);
  auto fail = [&](std::string_view step) {
    return std::unexpected(fmt::format("{} {}:{}: {}", step, impl->options.bind_address, impl->options.port,
                                       ec.message()));
  };
  if (impl->acceptor.open(endpoint.protocol(), ec); ec) return fail("cannot open");
  if (impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("cannot configure");
  if (impl->acceptor.bind(endpoint, ec); ec) return fail("cannot bind");
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("cannot listen on");
  return std::shared_ptr<WebhookListener>(new WebhookListener(std::move(impl)));
}

WebhookListener::WebhookListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebhookListener::~WebhookListener() = default;

void WebhookListener::route(std::string method, std::string path, WebhookHandler handler) {
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::uint16_t WebhookListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string WebhookListener::local_address() const {
  return fmt::format("{}:{}", impl_->options.bind_address, port());
}

asio::awaitable<std::expected<void, std::string>> WebhookListener::serve() {
  co_return co_await asio::co_spawn(impl_->strand, accept_loop(impl_), asio::use_awaitable);
}

void WebhookListener::stop() {
  asio::post(impl_->strand, [impl = impl_] { impl->close_all(); });
}

asio::awaitable<void> WebhookListener::close() {
  auto impl = impl_;
  co_await asio::dispatch(impl->strand, asio::use_awaitable);
  impl->close_all();
}

}  // namespace kestovan::channels
