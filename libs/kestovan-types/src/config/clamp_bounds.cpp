#include <algorithm>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::types {
namespace {

// Zero becomes `zero`; anything above `ceiling` becomes `ceiling`.
template <class T>
void clamp_value(T& v, T zero, T ceiling) {
  if (v == 0)
    v = zero;
  else if (v > ceiling)
    v = ceiling;
}

}  // namespace

void LlmConfig::clamp_bounds() {
  std::string mode = base::utf8::to_lower(base::utf8::trim(driver_isolation));
  driver_isolation = mode == "isolated" ? "isolated" : "shared";
  clamp_value<std::uint64_t>(client_timeout_ms, 120000, 600000);
  clamp_value<std::uint64_t>(connect_timeout_ms, 10000, 120000);
  clamp_value<std::uint64_t>(max_cached_drivers, 64, 4096);
}

bool LlmConfig::is_isolated_mode() const { return base::ascii_iequals(driver_isolation, "isolated"); }

void KernelConfig::clamp_bounds() {
  clamp_value<std::uint64_t>(browser.timeout_secs, 30, 300);
  clamp_value<std::uint64_t>(browser.max_sessions, 3, 100);
  clamp_value<std::uint64_t>(web.fetch.max_response_bytes, 5000000, 50000000);
  clamp_value<std::uint64_t>(web.fetch.timeout_secs, 30, 120);
  clamp_value<std::uint64_t>(memory.max_connections, 16, 512);
  clamp_value<std::uint64_t>(memory.acquire_timeout_ms, 30000, 120000);
  clamp_value<std::uint64_t>(memory.busy_timeout_ms, 5000, 300000);
  if (base::utf8::trim(memory.shard_mode).empty()) memory.shard_mode = default_memory_shard_mode();
  runtime_limits.clamp_bounds();
  llm.clamp_bounds();

  adaptive_eco.clamp_bounds();

  clamp_value<std::uint64_t>(conversation_telemetry.max_event_payload_bytes, 4096, 4194304);
}

std::string KernelConfig::resolve_api_key_env(std::string_view provider) const {
  const std::string key(provider);
  if (auto it = provider_api_keys.find(key); it != provider_api_keys.end()) return it->second;
  if (auto it = auth_profiles.find(key); it != auth_profiles.end() && !it->second.empty()) {
    // The first of the smallest priority wins: file order breaks ties.
    auto best = std::min_element(it->second.begin(), it->second.end(),
                                 [](const AuthProfile& a, const AuthProfile& b) { return a.priority < b.priority; });
    return best->api_key_env;
  }
  std::string name = base::utf8::to_upper(provider);
  std::replace(name.begin(), name.end(), '-', '_');
  return name + "_API_KEY";
}

std::filesystem::path KernelConfig::effective_workspaces_dir() const {
  if (workspaces_dir) return *workspaces_dir;
  return home_dir / "workspaces";
}

}  // namespace kestovan::types
