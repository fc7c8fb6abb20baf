#include "kestovan/base/websocket_client.hpp"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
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

namespace {

// A completion handler behind one type, with the executor it completes on beside it. Beast's
// operations post completions through that executor, which must then offer blocking.never;
// Boost 1.81's type-erased completion executor does not, so the handler's own executor is
// carried as an any_io_executor.
template <class... Args>
struct Completion {
  using Handler = asio::any_completion_handler<void(Args...)>;
  using executor_type = asio::any_io_executor;
  using allocator_type = typename Handler::allocator_type;
  using cancellation_slot_type = typename Handler::cancellation_slot_type;

  template <class Original>
  Completion(Original&& original, const executor_type& fallback)
      : ex(asio::get_associated_executor(original, fallback)), handler(std::forward<Original>(original)) {}

  executor_type get_executor() const noexcept { return ex; }
  allocator_type get_allocator() const noexcept { return handler.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
  void operator()(Args... args) { std::move(handler)(std::move(args)...); }

  executor_type ex;
  Handler handler;
};

using IoHandler = Completion<boost::system::error_code, std::size_t>;
using TeardownHandler = Completion<boost::system::error_code>;

// The first buffers of a sequence, held by value so that they can cross a virtual call: at
// most as many as Asio's own composed operations hand to one read or write. A write may take
// fewer bytes than offered, and the caller sends the rest in the next one.
template <class Buffer>
struct BufferRun {
  static constexpr std::size_t capacity = 64;
  std::array<Buffer, capacity> items{};
  std::size_t count = 0;

  template <class Sequence>
  explicit BufferRun(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
         it != end && count < capacity; ++it)
      items[count++] = Buffer(*it);
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

// The byte stream under the WebSocket, plain TCP or TLS over TCP behind one type, so that
// Beast's WebSocket operations are compiled once rather than once per kind of stream. Each
// call goes to the concrete stream unchanged, and tearing down does what Beast does for it.
class Transport {
 public:
  struct Layer {
    virtual ~Layer() = default;
    virtual void read_some(BufferRun<asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void write_some(BufferRun<asio::const_buffer> buffers, IoHandler handler) = 0;
    virtual void teardown(beast::role_type role, boost::system::error_code& ec) = 0;
    virtual void async_teardown(beast::role_type role, TeardownHandler handler) = 0;
    virtual beast::tcp_stream& tcp() = 0;
  };

  using executor_type = asio::any_io_executor;

  Transport(executor_type ex, std::unique_ptr<Layer> layer) : ex_(std::move(ex)), layer_(std::move(layer)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Layer& layer() const { return *layer_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Transport* t, BufferRun<asio::mutable_buffer> run) {
          t->layer_->read_some(run, IoHandler(std::move(handler), t->ex_));
        },
        token, this, BufferRun<asio::mutable_buffer>(buffers));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Transport* t, BufferRun<asio::const_buffer> run) {
          t->layer_->write_some(run, IoHandler(std::move(handler), t->ex_));
        },
        token, this, BufferRun<asio::const_buffer>(buffers));
  }

  // Found by Beast through argument-dependent lookup.
  friend void teardown(beast::role_type role, Transport& t, boost::system::error_code& ec) {
    t.layer_->teardown(role, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
    t.layer_->async_teardown(role, TeardownHandler(std::forward<Handler>(handler), t.ex_));
  }
  // On a WebSocket timeout.
  friend void beast_close_socket(Transport& t) {
    boost::system::error_code ec;
    t.layer_->tcp().socket().close(ec);
  }

 private:
  executor_type ex_;
  std::unique_ptr<Layer> layer_;
};

template <class Stream>
struct StreamLayer : Transport::Layer {
  template <class... Args>
  explicit StreamLayer(Args&&... args) : stream(std::forward<Args>(args)...) {}

  void read_some(BufferRun<asio::mutable_buffer> buffers, IoHandler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(BufferRun<asio::const_buffer> buffers, IoHandler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, boost::system::error_code& ec) override {
    using websocket::teardown;
    teardown(role, stream, ec);
  }
  void async_teardown(beast::role_type role, TeardownHandler handler) override {
    using websocket::async_teardown;
    async_teardown(role, stream, std::move(handler));
  }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream); }

  Stream stream;
};

using PlainLayer = StreamLayer<beast::tcp_stream>;

struct TlsContext {
  std::shared_ptr<asio::ssl::context> context;
};

// The context comes first among the bases, so it outlives the stream that uses it.
struct TlsLayer : TlsContext, StreamLayer<beast::ssl_stream<beast::tcp_stream>> {
  TlsLayer(const asio::any_io_executor& ex, std::shared_ptr<asio::ssl::context> c)
      : TlsContext{std::move(c)}, StreamLayer(ex, *context) {}
};

}  // namespace

struct WebSocketClient::Impl {
  Impl(asio::strand<asio::any_io_executor> s, std::unique_ptr<Transport::Layer> layer)
      : strand(std::move(s)), ws(strand, std::move(layer)) {}

  beast::tcp_stream& tcp() { return ws.next_layer().layer().tcp(); }

  asio::awaitable<WsResult<>> write(std::string data, bool binary) {
    auto permit = co_await writing.acquire();
    co_await asio::dispatch(strand, asio::use_awaitable);
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(failure("websocket write", ec));
    co_return WsResult<>{};
  }

  asio::awaitable<WsResult<std::optional<WebSocketMessage>>> read() {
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

  asio::awaitable<void> close() {
    auto permit = co_await writing.acquire();
    co_await asio::dispatch(strand, asio::use_awaitable);
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a peer that has already gone needs no goodbye
  }

  void drop() {  // on the strand
    boost::system::error_code ec;
    tcp().socket().close(ec);
  }

  asio::awaitable<WsResult<>> upgrade(const std::string& host_port, const std::string& target,
                                      const WebSocketOptions& options) {
    tcp().expires_never();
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

  asio::strand<asio::any_io_executor> strand;
  AsyncSemaphore writing{1};                 // Beast takes one write at a time
  std::optional<WebSocketClose> peer_close;  // set by the read that saw the close frame
  websocket::stream<Transport> ws;
};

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

  std::unique_ptr<Transport::Layer> layer;
  beast::ssl_stream<beast::tcp_stream>* tls_stream = nullptr;
  if (!tls) {
    layer = std::make_unique<PlainLayer>(strand);
  } else {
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
    auto tls_layer = std::make_unique<TlsLayer>(strand, ssl);
    tls_stream = &tls_layer->stream;
    if (!SSL_set_tlsext_host_name(tls_stream->native_handle(), host.c_str())) {
      co_return std::unexpected(WebSocketError{"TLS: cannot set the server name"});
    }
    if (options.verify_tls) tls_stream->set_verify_callback(asio::ssl::host_name_verification(host));
    layer = std::move(tls_layer);
  }
  auto impl = std::make_shared<Impl>(strand, std::move(layer));
  auto& socket_layer = impl->tcp();
  socket_layer.expires_after(options.connect_timeout);
  auto [cec, ep] = co_await socket_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(failure("connect", cec));
  if (tls_stream) {
    auto [hec] =
        co_await tls_stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(failure("TLS handshake", hec));
  }
  auto up = co_await impl->upgrade(host_header, target, options);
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
