#include "adapters/common/stream_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestovan::channels::adapters {

namespace asio = boost::asio;
using asio::ip::tcp;

StreamSocket::StreamSocket(asio::any_io_executor ex) : ssl_ctx_(asio::ssl::context::tls_client), tcp_(ex) {}

asio::awaitable<std::optional<std::string>> StreamSocket::open(const std::string& host, std::uint16_t port, bool tls,
                                                               std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto attempt = connect(host, port, tls);
  auto ran_out = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(attempt) || std::move(ran_out));
  if (first.index() == 1) co_return std::string("connection timed out");
  co_return std::get<0>(std::move(first));
}

asio::awaitable<std::size_t> StreamSocket::read_some(asio::mutable_buffer buf, boost::system::error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (tls_) co_return co_await tls_->async_read_some(buf, token);
  co_return co_await tcp_.async_read_some(buf, token);
}

asio::awaitable<void> StreamSocket::read_exact(asio::mutable_buffer buf, boost::system::error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (tls_) {
    co_await asio::async_read(*tls_, buf, token);
  } else {
    co_await asio::async_read(tcp_, buf, token);
  }
}

asio::awaitable<std::optional<std::string>> StreamSocket::write(std::string data) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (tls_)
    co_await asio::async_write(*tls_, asio::buffer(data), token);
  else
    co_await asio::async_write(tcp_, asio::buffer(data), token);
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

void StreamSocket::close() {
  boost::system::error_code ignored;
  if (tls_) tls_->next_layer().close(ignored);
  tcp_.close(ignored);
}

asio::awaitable<std::optional<std::string>> StreamSocket::connect(std::string host, std::uint16_t port, bool tls) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  tcp::resolver resolver(tcp_.get_executor());
  auto results = co_await resolver.async_resolve(host, std::to_string(port), token);
  if (ec) co_return ec.message();
  if (results.empty()) co_return std::string("could not resolve to any address");
  co_await asio::async_connect(tcp_, results, token);
  if (ec) co_return ec.message();
  if (!tls) co_return std::nullopt;
  ssl_ctx_.set_default_verify_paths();
  ssl_ctx_.set_verify_mode(asio::ssl::verify_peer);
  tls_.emplace(std::move(tcp_), ssl_ctx_);
  tls_->set_verify_callback(asio::ssl::host_name_verification(host));
  SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
  co_await tls_->async_handshake(asio::ssl::stream_base::client, token);
  if (ec) co_return "TLS handshake failed: " + ec.message();
  co_return std::nullopt;
}

bool stream_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace kestovan::channels::adapters
