#include "server/cors.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestovan::api {

std::vector<std::string> cors_allowed_origins(std::string_view api_key, const SocketAddress& listen_addr) {
  const auto port = listen_addr.port;
  std::vector<std::string> out;
  out.push_back("http://" + listen_addr.to_string());
  if (!api_key.empty()) {
    out.insert(out.end(),
               {"http://localhost:4200", "http://127.0.0.1:4200", "http://localhost:8080", "http://127.0.0.1:8080"});
    if (port != 8080 && port != 4200) {
      out.push_back(fmt::format("http://localhost:{}", port));
      out.push_back(fmt::format("http://127.0.0.1:{}", port));
    }
    return out;
  }
  out.push_back(fmt::format("http://localhost:{}", port));
  for (std::uint16_t extra : {std::uint16_t{3000}, std::uint16_t{8080}}) {
    if (extra == port) continue;
    out.push_back(fmt::format("http://127.0.0.1:{}", extra));
    out.push_back(fmt::format("http://localhost:{}", extra));
  }
  return out;
}

namespace {

void add_cors_headers(const Request& req, Response& res, const std::vector<std::string>& origins) {
  res.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
  if (const std::string* origin = req.headers.find("origin");
      origin && std::find(origins.begin(), origins.end(), *origin) != origins.end())
    res.headers.set("access-control-allow-origin", *origin);
}

}  // namespace

Response cors_preflight(const Request& req, const std::vector<std::string>& origins) {
  Response res = Response::empty(200);
  add_cors_headers(req, res, origins);
  res.headers.add("access-control-allow-methods", "*");
  res.headers.add("access-control-allow-headers", "*");
  return res;
}

void cors_decorate(const Request& req, Response& res, const std::vector<std::string>& origins) {
  add_cors_headers(req, res, origins);
}

}  // namespace kestovan::api
