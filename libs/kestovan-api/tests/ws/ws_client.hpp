#pragma once
// A blocking WebSocket client for the chat tests: the handshake's status on refusal, then
// JSON frames in and out.

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <chrono>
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
  // Bytes straight onto the connection, past the client's own framing.
  void send_raw(std::string_view bytes) { boost::asio::write(ws_.next_layer(), boost::asio::buffer(bytes)); }
  // Whether the server closes the connection within `wait`; what it sends meanwhile is dropped.
  bool closed_by_server(std::chrono::milliseconds wait) {
    const int fd = ws_.next_layer().native_handle();
    const auto until = std::chrono::steady_clock::now() + wait;
    char sink[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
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

// The start of a client text frame (final, masked with a fixed key) that declares `length`
// payload bytes; `masked_payload` masks payload bytes that begin at `offset` of the frame.
inline constexpr unsigned char kFrameMask[4] = {0x37, 0xfa, 0x21, 0x3d};
inline std::string text_frame_head(std::uint64_t length) {
  std::string h(1, static_cast<char>(0x81));
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  h.append(reinterpret_cast<const char*>(kFrameMask), 4);
  return h;
}
inline std::string masked_payload(std::string_view payload, std::size_t offset = 0) {
  std::string out(payload);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ kFrameMask[(offset + i) % 4]);
  return out;
}

}  // namespace kestovan::api::test
