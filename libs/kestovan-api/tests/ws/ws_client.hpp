#pragma once
// A blocking WebSocket client for the chat tests: the handshake's status on refusal, then
// JSON frames in and out.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kestovan::api::test {

class WsClient {
 public:
  // Connects and shakes hands; `status()` is 101 on success, else the refusal's status.
  WsClient(std::uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
           const std::string& host = "127.0.0.1")
      : ws_(io_) {
    namespace beast = boost::beast;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port));
    // No receive time limit: a timed recv fails with EINTR whenever a signal is pending, and
    // the SIGCHLD of a child spawned from a signal-blocking pool thread is one. The test
    // runner's time limit catches a server that never answers.
    ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    beast::websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "localhost", target, ec);
    status_ = res.result_int();
  }

  unsigned status() const { return status_; }

  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  void send(const nlohmann::json& frame) { send(frame.dump()); }
  void ping() { ws_.ping({}); }

  // The next text frame as JSON; null when the connection ended.
  nlohmann::json read() {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return nullptr;
    return nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()));
  }
  // Frames until one of `type` (included); skips "connected" and "agents_updated".
  std::vector<nlohmann::json> read_until(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto f = read();
      if (f.is_null()) return out;
      if (f["type"] == "agents_updated" || f["type"] == "connected") continue;
      out.push_back(f);
      if (f["type"] == type) return out;
    }
  }
  void close() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  unsigned status_ = 0;
};

}  // namespace kestovan::api::test
