#pragma once
// A blocking HTTP/1.1 client for the daemon's API on loopback: one request per connection,
// the whole answer read (sized or chunked, server-sent events included, until the server
// ends the body).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::e2e {

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends the call to 127.0.0.1:`port`; status 0 when the connection failed.
HttpAnswer http(std::uint16_t port, const HttpCall& call);

}  // namespace kestovan::e2e
