#include "kestovan/base/websocket_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "kestovan/base/async_semaphore.hpp"

namespace kestovan::base {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

template <class T = void>
using WsResult = std::expected<T, WebSocketError>;

WebSocketError failure(std::string_view step, const boost::system::error_code& ec) {
  return WebSocketError{std::string(step) + ": " + ec.message()};
}

}  // namespace

struct WebSocketClient::Impl {
  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  virtual ~Impl() = default;
  virtual asio::awaitable<WsResult<>> write(std::string data, bool binary) = 0;
  virtual asio::awaitable<WsResult<std::optional<WebSocketMessage>>> read() = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual void drop() = 0;  // on the strand

  asio::strand<asio::any_io_executor> strand;
  AsyncSemaphore writing{1};                 // Beast takes one write at a time
  std::optional<WebSocketClose> peer_close;  // set by the read that saw the close frame
};

namespace {

template <class Stream>
struct StreamImpl : WebSocketClient::Impl {
  template <class... Args>
  explicit StreamImpl(asio::strand<asio::any_io_executor> s, Args&&... args)
      : Impl(s), ws(std::forward<Args>(args)...) {}

  asio::awaitable<WsResult<>> write(std::string data, bool binary) override {
    auto permit = co_await writing.acquire();
    co_await asio::dispatch(strand, asio::use_awaitable);
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(failure("websocket write", ec));
    co_return WsResult<>{};
  }

  asio::awaitable<WsResult<std::optional<WebSocketMessage>>> read() override {
    co_await asio::dispatch(strand, asio::use_awaitable);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) {
      const auto& why = ws.reason();
      if (why.code != websocket::close_code::none)
        peer_close =
            WebSocketClose{static_cast<std::uint16_t>(why.code), std::string(why.reason.data(), why.reason.size())};
      co_return std::optional<WebSocketMessage>{};
    }
    if (ec == websocket::error::message_too_big)
      co_return std::unexpected(WebSocketError{"websocket message over the size limit"});
    if (ec) co_return std::unexpected(failure("websocket read", ec));
    co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), ws.got_binary()};
  }

  asio::awaitable<void> close() override {
    auto permit = co_await writing.acquire();
    co_await asio::dispatch(strand, asio::use_awaitable);
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a peer that has already gone needs no goodbye
  }

  void drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  websocket::stream<Stream> ws;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Ws>
asio::awaitable<WsResult<>> upgrade(Ws& ws, const std::string& host_port, const std::string& target,
                                    const WebSocketOptions& options) {
  beast::get_lowest_layer(ws).expires_never();
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = options.handshake_timeout;
  ws.set_option(timeouts);
  ws.read_message_max(options.max_message_bytes);
  if (options.on_pong) {
    ws.control_callback([on_pong = options.on_pong](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) on_pong(std::string_view(payload.data(), payload.size()));
    });
  }
  ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
    for (const auto& h : options.headers) req.set(h.name, h.value);
    if (options.subprotocol) req.set(beast::http::field::sec_websocket_protocol, *options.subprotocol);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_port, target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (response.result_int() != 0 && response.result_int() != 101) {
      co_return std::unexpected(
          WebSocketError{"websocket upgrade refused: HTTP " + std::to_string(response.result_int())});
    }
    co_return std::unexpected(failure("websocket upgrade", ec));
  }
  co_return WsResult<>{};
}

}  // namespace

asio::awaitable<std::expected<WebSocketClient, WebSocketError>> WebSocketClient::connect(std::string url,
                                                                                         WebSocketOptions options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return std::unexpected(WebSocketError{"invalid WebSocket URL"});
  const std::string scheme(parsed->scheme());
  const bool tls = scheme == "wss" || scheme == "https";
  if (!tls && scheme != "ws" && scheme != "http") {
    co_return std::unexpected(WebSocketError{"unsupported WebSocket URL scheme: " + scheme});
  }
  std::string host = parsed->host_address();
  if (host.empty()) co_return std::unexpected(WebSocketError{"WebSocket URL without a host"});
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string target = std::string(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  const std::string host_header = parsed->has_port() ? host + ":" + port : host;

  auto ex = co_await asio::this_coro::executor;  // apart: g++ 12 mishandles temporaries beside a co_await
  auto strand = asio::make_strand(ex);
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(failure("could not resolve " + host, rec));

  if (!tls) {
    auto impl = std::make_shared<StreamImpl<PlainStream>>(strand, strand);
    auto& layer = beast::get_lowest_layer(impl->ws);
    layer.expires_after(options.connect_timeout);
    auto [cec, ep] = co_await layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(failure("connect", cec));
    auto up = co_await upgrade(impl->ws, host_header, target, options);
    if (!up) co_return std::unexpected(up.error());
    co_return WebSocketClient(std::move(impl));
  }

  auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (options.verify_tls) {
    if (options.ca_file) {
      ssl->load_verify_file(*options.ca_file, ec);
    } else {
      ssl->set_default_verify_paths(ec);
    }
    if (ec) co_return std::unexpected(failure("TLS roots", ec));
    ssl->set_verify_mode(asio::ssl::verify_peer);
  } else {
    ssl->set_verify_mode(asio::ssl::verify_none);
  }
  struct TlsImpl : StreamImpl<TlsStream> {
    TlsImpl(asio::strand<asio::any_io_executor> s, std::shared_ptr<asio::ssl::context> c)
        : StreamImpl<TlsStream>(s, s, *c), context(std::move(c)) {}
    std::shared_ptr<asio::ssl::context> context;  // outlives the stream that uses it
  };
  auto impl = std::make_shared<TlsImpl>(strand, ssl);
  auto& tls_stream = impl->ws.next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str())) {
    co_return std::unexpected(WebSocketError{"TLS: cannot set the server name"});
  }
  if (options.verify_tls) tls_stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto& layer = beast::get_lowest_layer(impl->ws);
  layer.expires_after(options.connect_timeout);
  auto [cec, ep] = co_await layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(failure("connect", cec));
  auto [hec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(failure("TLS handshake", hec));
  auto up = co_await upgrade(impl->ws, host_header, target, options);
  if (!up) co_return std::unexpected(up.error());
  co_return WebSocketClient(std::move(impl));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketClient::send_text(std::string text) const {
  co_return co_await impl_->write(std::move(text), false);
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketClient::send_binary(std::string data) const {
  co_return co_await impl_->write(std::move(data), true);
}

asio::awaitable<std::expected<std::optional<WebSocketMessage>, WebSocketError>> WebSocketClient::receive() const {
  co_return co_await impl_->read();
}

std::optional<WebSocketClose> WebSocketClient::peer_close() const { return impl_->peer_close; }

asio::awaitable<void> WebSocketClient::close() const { co_await impl_->close(); }

void WebSocketClient::abort() const {
  asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
}

}  // namespace kestovan::base
