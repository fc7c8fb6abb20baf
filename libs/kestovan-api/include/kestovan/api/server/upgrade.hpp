#pragma once
// A connection handed over to an upgrade handler (the WebSocket routes): the socket, the
// request that asked for the upgrade, and any bytes the server had already read past it.
// The handler answers the handshake itself (a WebSocket accept writes the 101 reply).

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  Request request;       // as the router saw it (request id, path parameters, no body)
  std::string buffered;  // bytes read after the request header, to be consumed first
};

}  // namespace kestovan::api
