// The one place the running system gets LLM drivers: a bounded least-recently-used cache where
// configurations agreeing in provider, effective endpoint, key and model share one driver (and
// its connections); every new driver gets an HTTP client with the configured time-outs and is
// wrapped for call metrics. In isolated mode nothing is cached.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestovan/base/http_client.hpp"
#include "kestovan/base/lru_cache.hpp"
#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/drivers/instrumenting_llm.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::runtime::drivers {

struct DriverCacheKey {
  std::string provider;         // exactly as configured
  std::string base_url;         // effective endpoint, trimmed, without trailing "/"
  std::string key_fingerprint;  // "none", or 16 hex digits of the key's SHA-256; never the key
  std::optional<std::string> model;
  // A command-line driver built to skip its permission prompts is never handed to an agent
  // whose policy does not allow that.
  bool skip_permissions = false;

  friend bool operator==(const DriverCacheKey&, const DriverCacheKey&) = default;
};

struct DriverCacheKeyHash {
  std::size_t operator()(const DriverCacheKey& k) const;
};

DriverCacheKey driver_cache_key(const DriverConfig& config);
std::expected<base::HttpClient, llm::LlmError> build_llm_http_client(const types::LlmConfig& config);

class LlmDriverFactory {
 public:
  LlmDriverFactory(types::LlmConfig config, std::shared_ptr<LlmCallMetrics> metrics);

  // Always the instrumented wrapper.
  std::expected<llm::LlmDriverPtr, llm::LlmError> get_driver(const DriverConfig& config);
  types::LlmConfig live_llm_config() const;
  void apply_llm_config(types::LlmConfig config);

  const std::shared_ptr<LlmCallMetrics>& metrics() const { return metrics_; }
  std::size_t cached_drivers() const;

 private:
  using Cache = base::LruCache<DriverCacheKey, llm::LlmDriverPtr, DriverCacheKeyHash>;

  std::shared_ptr<LlmCallMetrics> metrics_;
  mutable std::mutex mu_;
  types::LlmConfig llm_config_;
  Cache cache_{1};
};

}  // namespace kestovan::runtime::drivers
