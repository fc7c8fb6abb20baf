#include "kestovan/runtime/llm/provider_health.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/llm/ollama_host.hpp"

namespace kestovan::runtime::llm {

using namespace std::chrono_literals;

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

ProbeCache::ProbeCache(std::chrono::milliseconds ttl, std::function<Clock::time_point()> now)
    : ttl_(ttl), now_(std::move(now)) {}

std::optional<ProbeResult> ProbeCache::get(const std::string& key) {
  const auto t = now();
  std::optional<ProbeResult> hit;
  // A stale entry is dropped as it is found.
  entries_.erase_if(key, [&](const Stamped& e) {
    auto age = t > e.first ? t - e.first : Clock::duration::zero();
    if (age >= ttl_) return true;
    hit = e.second;
    return false;
  });
  return hit;
}

void ProbeCache::insert(std::string key, ProbeResult result) {
  entries_.insert_or_assign(std::move(key), Stamped(now(), std::move(result)));
}

std::string ProbeCache::key_for(std::string_view provider, std::string_view base_url,
                                std::optional<std::string_view> api_key) {
  std::string key(provider);
  key.push_back('\0');
  key += base_url;
  if (api_key) {
    auto trimmed = base::utf8::trim(*api_key);
    if (!trimmed.empty()) {
      key.push_back('\0');
      key += std::to_string(trimmed.size());
    }
  }
  return key;
}

std::string probe_url(std::string_view provider, std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base::ascii_lower(provider) == "ollama") {
    while (base.ends_with("/v1")) base.remove_suffix(3);
    while (base.ends_with("/v1/")) base.remove_suffix(4);
    return std::string(base) + "/api/tags";
  }
  return std::string(base) + "/models";
}

boost::asio::awaitable<ProbeResult> probe_provider_inner(std::string provider, std::string base_url,
                                                         std::optional<std::string> api_key) {
  auto start = std::chrono::steady_clock::now();
  bool keyed = api_key.has_value();
  auto client = base::HttpClient::create({
      .connect_timeout = keyed ? 5000ms : 1000ms,
      .request_timeout = keyed ? 25000ms : 2000ms,
  });
  if (!client) {
    co_return ProbeResult{false, 0, "Failed to build HTTP client: " + client.error().message, {}};
  }
  bool is_ollama = base::ascii_lower(provider) == "ollama";
  auto request = base::HttpRequest::get(probe_url(provider, base_url));
  if (api_key && !api_key->empty() && (!is_ollama || is_ollama_cloud_host(base_url)))
    request.header("Authorization", "Bearer " + *api_key, /*sensitive=*/true);

  auto response = co_await client->send(std::move(request));
  ProbeResult result;
  result.latency_ms = elapsed_ms(start);
  if (!response) {
    result.error = response.error().message;
    co_return result;
  }
  if (!response->is_success()) {
    result.error = "HTTP " + std::to_string(response->status);
    if (!response->reason.empty()) *result.error += " " + response->reason;
    co_return result;
  }
  result.reachable = true;
  auto json = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    // The parser's own message, without echoing the body.
    std::string why = "syntax error";
    try {
      [[maybe_unused]] auto reparsed = nlohmann::json::parse(response->body);
    } catch (const nlohmann::json::exception& e) {
      why = e.what();
    }
    result.error = "Invalid JSON: " + why;
    co_return result;
  }
  const char* list_key = is_ollama ? "models" : "data";
  const char* item_key = is_ollama ? "name" : "id";
  if (json.is_object()) {
    auto it = json.find(list_key);
    if (it != json.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_object()) continue;
        auto v = item.find(item_key);
        if (v != item.end() && v->is_string()) result.discovered_models.push_back(v->get<std::string>());
      }
    }
  }
  co_return result;
}

boost::asio::awaitable<ProbeResult> probe_provider(std::string provider, std::string base_url) {
  auto r = co_await probe_provider_inner(std::move(provider), std::move(base_url), std::nullopt);
  co_return r;
}

boost::asio::awaitable<ProbeResult> probe_provider_cached_with_key(std::string provider, std::string base_url,
                                                                   std::optional<std::string> api_key,
                                                                   ProbeCache& cache) {
  std::optional<std::string_view> key_view;
  if (api_key) key_view = *api_key;
  auto cache_key = ProbeCache::key_for(provider, base_url, key_view);
  if (auto hit = cache.get(cache_key)) co_return *hit;

  std::optional<std::string> probe_key;
  if (base::ascii_lower(provider) == "ollama" || is_ollama_cloud_provider_id(provider)) {
    if (api_key) {
      std::string trimmed(base::utf8::trim(*api_key));
      if (!trimmed.empty() && trimmed != kOllamaLocalPlaceholderKey && is_ollama_cloud_host(base_url))
        probe_key = std::move(trimmed);
    }
  } else {
    probe_key = api_key;
  }
  auto result = co_await probe_provider_inner(provider, base_url, probe_key);
  cache.insert(std::move(cache_key), result);
  co_return result;
}

boost::asio::awaitable<ProbeResult> probe_provider_cached(std::string provider, std::string base_url,
                                                          ProbeCache& cache) {
  auto r = co_await probe_provider_cached_with_key(std::move(provider), std::move(base_url), std::nullopt, cache);
  co_return r;
}

bool is_local_provider(std::string_view provider) {
  if (is_ollama_cloud_provider_id(provider)) return false;
  std::string id = base::utf8::to_lower(provider);
  return id == "vllm" || id == "lmstudio" || id == "ollama";
}

bool is_opencode_go_provider(std::string_view provider) {
  std::string id = base::utf8::to_lower(provider);
  return id == "opencode-go" || id == "opencode_go";
}

}  // namespace kestovan::runtime::llm
