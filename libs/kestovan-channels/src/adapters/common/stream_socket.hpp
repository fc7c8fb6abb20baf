#pragma once
// One client connection of a socket-protocol adapter (IRC, Twitch, Mumble), plain TCP or
// TLS with the server's certificate checked against its host name; OpenSSL's default trust
// store (SSL_CERT_FILE when set) decides what is trusted. Used from one strand: the reader
// and the writer of a TLS stream must not run at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestovan::channels::adapters {

class StreamSocket {
 public:
  explicit StreamSocket(boost::asio::any_io_executor ex);

  // Connects (and shakes hands when `tls`) within `limit`; an error text on failure.
  boost::asio::awaitable<std::optional<std::string>> open(const std::string& host, std::uint16_t port, bool tls,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf, boost::system::error_code& ec);
  // Fills `buf` entirely, or fails.
  boost::asio::awaitable<void> read_exact(boost::asio::mutable_buffer buf, boost::system::error_code& ec);
  boost::asio::awaitable<std::optional<std::string>> write(std::string data);
  void close();

 private:
  boost::asio::awaitable<std::optional<std::string>> connect(std::string host, std::uint16_t port, bool tls);

  boost::asio::ssl::context ssl_ctx_;
  boost::asio::ip::tcp::socket tcp_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
};

// True for the errors that mean the peer ended the stream.
bool stream_ended(const boost::system::error_code& ec);

}  // namespace kestovan::channels::adapters
