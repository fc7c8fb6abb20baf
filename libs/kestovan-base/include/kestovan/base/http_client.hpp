// Outbound HTTP client shared by every part of the system that talks to the network.
//
// One process-wide transfer engine (libcurl's multi interface on a thread of its own) runs every
// request, so all clients share one connection pool, DNS cache and TLS session cache. Operations
// are Boost.Asio coroutines; they honour the awaiting operation's cancellation slot, and
// completions are delivered on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::base {

struct HttpHeader {
  std::string name;
  std::string value;
  // Credentials and similar: never written to a log line or an error text.
  bool sensitive = false;
};

struct HttpClientOptions {
  std::string user_agent;
  // Time limit for establishing the connection (TCP and TLS).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time limit for the whole request, from start to the last body byte.
  std::optional<std::chrono::milliseconds> request_timeout;
  // Time limit from start until the response headers are complete.
  std::optional<std::chrono::milliseconds> header_timeout;
  // Longest silence allowed between two pieces of the response body.
  std::optional<std::chrono::milliseconds> body_idle_timeout;
  // Proxy URL; absent means the environment's http_proxy / https_proxy / no_proxy apply.
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  bool follow_redirects = true;
  long max_redirects = 10;
  bool verify_tls = true;
  std::optional<std::string> ca_file;
  std::vector<HttpHeader> default_headers;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Overrides the client's request_timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // An IP address (IPv4 dotted, IPv6 with or without brackets) to connect to, at the URL's port,
  // instead of resolving the URL's host; no proxy is used. For callers that resolved and vetted
  // the address themselves: the client then never resolves the name on its own. The URL's host
  // still names the server (Host header, TLS name and certificate check).
  std::optional<std::string> connect_address;
  // Overrides the client's follow_redirects for this request. When off, a redirect answer is
  // returned as it came, Location header included.
  std::optional<bool> follow_redirects;
  // Largest response body accepted, in bytes (decoded). A declared Content-Length above it fails
  // before the body is read, an undeclared body as soon as it runs past it; either way with
  // HttpErrorKind::TooLarge.
  std::optional<std::uint64_t> max_body_bytes;

  static HttpRequest get(std::string url);
  static HttpRequest post_json(std::string url, std::string body);
  HttpRequest& header(std::string name, std::string value, bool sensitive = false);
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string reason;  // canonical reason phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool is_success() const { return status >= 200 && status < 300; }
  // First header of that name, compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind { InvalidRequest, Connect, Timeout, Tls, Cancelled, Transport, TooLarge };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;
  // TooLarge only: the declared Content-Length, or the bytes received when the cap was passed.
  std::uint64_t size = 0;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Canonical reason phrase of a status code ("Unauthorized" for 401); empty when unknown.
std::string_view http_reason_phrase(std::uint16_t status);

namespace detail {
struct Transfer;
}

// A response whose body is read piece by piece as it arrives. Dropping it cancels the transfer.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  std::uint16_t status() const;
  const std::string& reason() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body; nothing once the body has ended.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();
  // The rest of the body as one text.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_all();
  void cancel();

 private:
  friend class HttpClient;
  explicit HttpStream(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Transfer> transfer_;
};

class HttpClient {
 public:
  // A client with default options.
  HttpClient();
  static std::expected<HttpClient, HttpError> create(HttpClientOptions options);

  const HttpClientOptions& options() const;
  // True when both handles refer to the same client (copies share one).
  bool same_client(const HttpClient& other) const { return impl_ == other.impl_; }

  // The whole response, body included.
  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;
  // Resolves once the response headers are in; the body follows through the stream.
  boost::asio::awaitable<std::expected<HttpStream, HttpError>> open(HttpRequest request) const;
  // Calls on_chunk with every piece of the body as it arrives (on the awaiting coroutine's
  // executor); returning false from it cancels the transfer. The returned body is empty.
  boost::asio::awaitable<HttpResult> send_streaming(HttpRequest request,
                                                    std::function<bool(std::string_view)> on_chunk) const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kestovan::base
