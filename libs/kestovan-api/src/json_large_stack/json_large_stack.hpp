#pragma once
// Building and encoding very large JSON replies (the status snapshot) off the asynchronous
// workers, on threads with a 16 MiB stack: deeply nested values recurse while they are
// built and written. The threads are a small fixed pool shared by every request, so a
// burst of requests queues instead of starting a thread each.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "kestovan/api/server/app_state.hpp"

namespace kestovan::api {

inline constexpr std::size_t kLargeStackBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kLargeStackThreads = 2;

using JsonBuilder = std::function<nlohmann::json(const AppState&)>;

// The compact encoding of the builder's value, or a fixed body naming the failed stage:
// {"status":"error","detail":"thread_spawn"} when no serialiser thread could start,
// {"status":"error","detail":"panic"} when building or encoding threw, and
// `encode_failure_body` when the value could not be encoded.
boost::asio::awaitable<std::string> build_value_then_serialize_on_large_stack(AppStatePtr state, JsonBuilder builder,
                                                                              std::string encode_failure_body);

}  // namespace kestovan::api
