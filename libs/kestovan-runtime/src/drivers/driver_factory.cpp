#include "kestovan/runtime/drivers/driver_factory.hpp"

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"

namespace kestovan::runtime::drivers {

namespace {

// The first eight bytes of the key's SHA-256, in hex: the shared helper fetches the algorithm
// once, where a lookup per call cost more than the hash.
std::string fingerprint(const std::optional<std::string>& key) {
  if (!key || key->empty()) return "none";
  std::string hex = base::sha256_hex(*key);
  hex.resize(16);
  return hex;
}

std::size_t capacity_of(const types::LlmConfig& c) {
  return c.max_cached_drivers == 0 ? 1 : static_cast<std::size_t>(c.max_cached_drivers);
}

}  // namespace

std::size_t DriverCacheKeyHash::operator()(const DriverCacheKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.provider);
  auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(k.base_url));
  mix(std::hash<std::string>{}(k.key_fingerprint));
  mix(k.model ? std::hash<std::string>{}(*k.model) : 0x51ed270b);
  mix(k.skip_permissions ? 1 : 0);
  return h;
}

DriverCacheKey driver_cache_key(const DriverConfig& config) {
  DriverCacheKey k;
  // Exactly as given: driver creation tells "anthropic" from "Anthropic" (the latter is not
  // the Anthropic provider), so folding case here would hand one the other's driver.
  k.provider = config.provider;
  std::string effective = effective_base_url_for_cache(config);
  std::string_view base = base::utf8::trim(effective);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  k.base_url = std::string(base);
  k.key_fingerprint = fingerprint(config.api_key);
  k.model = config.model;
  k.skip_permissions = config.skip_permissions;
  return k;
}

std::expected<base::HttpClient, llm::LlmError> build_llm_http_client(const types::LlmConfig& config) {
  auto client = base::HttpClient::create({
      .user_agent = std::string(kDriverUserAgent),
      .connect_timeout = std::chrono::milliseconds(config.connect_timeout_ms),
      .request_timeout = std::chrono::milliseconds(config.client_timeout_ms),
  });
  if (!client) return std::unexpected(llm::LlmError::http("LLM HTTP client build failed: " + client.error().message));
  return *client;
}

LlmDriverFactory::LlmDriverFactory(types::LlmConfig config, std::shared_ptr<LlmCallMetrics> metrics)
    : metrics_(std::move(metrics)), llm_config_(std::move(config)) {
  llm_config_.clamp_bounds();
  cache_ = Cache(capacity_of(llm_config_));
}

std::expected<llm::LlmDriverPtr, llm::LlmError> LlmDriverFactory::get_driver(const DriverConfig& config) {
  auto key = driver_cache_key(config);
  auto label = sanitize_provider_prometheus(base::utf8::to_lower(key.provider));

  std::lock_guard lock(mu_);
  bool isolated = llm_config_.is_isolated_mode();
  if (!isolated) {
    if (auto* hit = cache_.get(key)) return *hit;
  }
  auto client = build_llm_http_client(llm_config_);
  if (!client) return std::unexpected(client.error());
  DriverConfig with_client = config;
  with_client.http_client = *client;
  auto driver = create_driver(with_client);
  if (!driver) return std::unexpected(driver.error());
  llm::LlmDriverPtr wrapped = std::make_shared<InstrumentingLlmDriver>(label, std::move(*driver), metrics_);
  if (!isolated) cache_.put(std::move(key), wrapped);
  return wrapped;
}

types::LlmConfig LlmDriverFactory::live_llm_config() const {
  std::lock_guard lock(mu_);
  return llm_config_;
}

void LlmDriverFactory::apply_llm_config(types::LlmConfig config) {
  config.clamp_bounds();
  Cache fresh(capacity_of(config));
  // The old drivers are let go after the lock, where their connections close.
  Cache dropped = [&] {
    std::lock_guard lock(mu_);
    llm_config_ = std::move(config);
    return std::exchange(cache_, std::move(fresh));
  }();
}

std::size_t LlmDriverFactory::cached_drivers() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace kestovan::runtime::drivers
