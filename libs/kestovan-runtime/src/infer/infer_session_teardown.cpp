#include "kestovan/runtime/infer/infer_session_teardown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "drivers/native_infer.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/infer/planner_mode.hpp"

namespace kestovan::runtime::infer_session_teardown {

std::vector<memory::PersistedInferControlPlane> control_planes_to_tear_down(
    std::span<const memory::PersistedInferControlPlane> planes, const std::optional<std::string>& configured_base_url) {
  std::vector<memory::PersistedInferControlPlane> out;
  if (!configured_base_url) return out;
  // Both sides normalised: a stored ".../tessik/v1" names the same service as the bare address.
  const auto base = planner_mode::normalize_infer_base_url(*configured_base_url);
  if (base.empty()) return out;
  for (const auto& p : planes)
    if (planner_mode::normalize_infer_base_url(p.infer_base_url) == base) out.push_back(p);
  return out;
}

boost::asio::awaitable<void> delete_handles(std::vector<memory::PersistedInferControlPlane> planes,
                                            std::optional<std::string> key) {
  if (planes.empty()) co_return;
  base::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = env_millis("TESSIK_INFER_TEARDOWN_TIMEOUT_MS", std::chrono::seconds(10));
  auto client = base::HttpClient::create(std::move(options));
  if (!client) co_return;
  for (const auto& plane : planes) {
    drivers::NativeInferDriver driver(plane.infer_base_url, key, *client);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto status = co_await driver.try_delete_infer_session(plane.infer_session_id);
      if (status && *status < 500) break;
    }
  }
}

void spawn_infer_session_teardown_best_effort(std::vector<memory::PersistedInferControlPlane> planes,
                                              std::optional<std::string> configured_base_url,
                                              std::optional<boost::asio::any_io_executor> executor) {
  auto kept = control_planes_to_tear_down(planes, configured_base_url);
  if (kept.empty()) return;
  auto key = drivers::NativeInferDriver::control_plane_api_key_from_env();
  if (executor) {
    boost::asio::co_spawn(*executor, delete_handles(std::move(kept), std::move(key)), boost::asio::detached);
    return;
  }
  try {
    std::thread([kept = std::move(kept), key = std::move(key)]() mutable {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, delete_handles(std::move(kept), std::move(key)), boost::asio::detached);
      io.run();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the sessions are left to expire on the service.
  }
}

}  // namespace kestovan::runtime::infer_session_teardown
