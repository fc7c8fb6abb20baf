// Probes of a provider's model-listing endpoint: does it answer, how fast, which models does it
// serve. Failures are reported inside the result; probes never fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/sharded_map.hpp"

namespace kestovan::runtime::llm {

struct ProbeResult {
  bool reachable = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
  std::vector<std::string> discovered_models;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

class ProbeCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProbeCache(std::chrono::milliseconds ttl, std::function<Clock::time_point()> now = {});

  std::optional<ProbeResult> get(const std::string& key);
  void insert(std::string key, ProbeResult result);

  // The cache key: provider, NUL, base URL, and NUL plus the trimmed key's length when there
  // is a non-blank key. The key itself never appears.
  static std::string key_for(std::string_view provider, std::string_view base_url,
                             std::optional<std::string_view> api_key);

 private:
  using Stamped = std::pair<Clock::time_point, ProbeResult>;
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::chrono::milliseconds ttl_;
  std::function<Clock::time_point()> now_;
  base::ShardedMap<std::string, Stamped, 8> entries_;
};

// The endpoint a probe asks: "{root}/api/tags" for Ollama, "{base}/models" otherwise.
std::string probe_url(std::string_view provider, std::string_view base_url);

boost::asio::awaitable<ProbeResult> probe_provider_inner(std::string provider, std::string base_url,
                                                         std::optional<std::string> api_key);
boost::asio::awaitable<ProbeResult> probe_provider(std::string provider, std::string base_url);
boost::asio::awaitable<ProbeResult> probe_provider_cached_with_key(std::string provider, std::string base_url,
                                                                   std::optional<std::string> api_key,
                                                                   ProbeCache& cache);
boost::asio::awaitable<ProbeResult> probe_provider_cached(std::string provider, std::string base_url,
                                                          ProbeCache& cache);

bool is_local_provider(std::string_view provider);
bool is_opencode_go_provider(std::string_view provider);

}  // namespace kestovan::runtime::llm
