#pragma once
// The forward proxy a launched browser must send all its traffic through. The DevTools request
// interception does not see everything a page opens (WebSocket handshakes, for one), so every
// CONNECT target and every plain request's host is vetted here with the SSRF check, and the
// connection goes to exactly the address the check vetted: nothing is looked up twice, so a name
// cannot resolve to an allowed address for the check and a private one for the connection.
//
// Loopback only, on an ephemeral port, with a thread of its own; it closes every connection when
// it goes. A refused target gets 403, one that does not resolve or connect 502, an oversized or
// slow request head 431 or a dropped connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestovan/runtime/web/ssrf.hpp"

namespace kestovan::runtime::browser {

struct GuardProxyOptions {
  std::vector<std::string> allowed_hosts;  // web.fetch.ssrf_allowed_hosts
  web::HostResolver resolver;              // empty: the system's
  std::size_t max_head_bytes = 64 * 1024;
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

class GuardProxy {
 public:
  static std::expected<std::unique_ptr<GuardProxy>, std::string> start(GuardProxyOptions options);
  ~GuardProxy();
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the browser's --proxy-server value.
  std::string url() const;

  struct Shared;

 private:
  GuardProxy() = default;
  boost::asio::io_context ctx_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kestovan::runtime::browser
