#pragma once
// One HTTP exchange on the calling thread, for code that runs outside any io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestovan/base/http_client.hpp"

namespace kestovan::desktop {

inline base::HttpResult blocking_send(const base::HttpClient& client, base::HttpRequest request) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, client.send(std::move(request)), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace kestovan::desktop
