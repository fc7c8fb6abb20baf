#include "kestovan/kernel/pairing.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/memory/paired_devices.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::size_t kTokenBytes = 32;

// now + secs, or none when the sum leaves the range of the timestamp.
std::optional<base::Timestamp> add_seconds(const base::Timestamp& now, std::uint64_t secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kNanosPerSec = 1'000'000'000;
  const std::int64_t now_ns = now.unix_nanos();
  if (secs > static_cast<std::uint64_t>(kMax / kNanosPerSec)) return std::nullopt;
  const std::int64_t add_ns = static_cast<std::int64_t>(secs) * kNanosPerSec;
  if (now_ns > kMax - add_ns) return std::nullopt;
  return base::Timestamp(base::Timestamp::TimePoint(std::chrono::nanoseconds(now_ns + add_ns)));
}

}  // namespace

PairingManager::PairingManager(types::PairingConfig config, Clock clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : Clock([] { return base::Timestamp::now(); })) {}

void PairingManager::set_persist(PairingPersistHook hook) {
  std::lock_guard lock(mutex_);
  persist_ = std::move(hook);
}

void PairingManager::load_devices(std::vector<PairedDevice> devices) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& d : devices) {
      std::string id = d.device_id;
      devices_.insert_or_assign(std::move(id), std::move(d));
    }
    count = devices_.size();
  }
  kernel_log()->debug("Loaded paired devices from database count={}", count);
}

void PairingManager::clean_expired_locked(const base::Timestamp& now) {
  std::erase_if(pending_, [&](const auto& p) { return !(p.second.expires_at > now); });
}

void PairingManager::clean_expired() {
  const base::Timestamp now = clock_();
  std::lock_guard lock(mutex_);
  clean_expired_locked(now);
}

std::expected<PairingRequest, std::string> PairingManager::create_pairing_request() {
  if (!config_.enabled) return std::unexpected(std::string("Device pairing is disabled"));
  const base::Timestamp now = clock_();
  const auto expires = add_seconds(now, config_.token_expiry_secs);
  if (!expires)
    return std::unexpected(
        fmt::format("Pairing token expiry of {} seconds is too far in the future", config_.token_expiry_secs));
  auto token = base::random_hex(kTokenBytes);
  if (!token) return std::unexpected(std::string("Could not generate a pairing token"));

  // Counting and inserting under one lock, so the limit of pending requests holds.
  std::lock_guard lock(mutex_);
  if (pending_.size() >= kMaxPendingRequests) {
    clean_expired_locked(now);
    if (pending_.size() >= kMaxPendingRequests)
      return std::unexpected(std::string("Too many pending pairing requests. Try again later."));
  }
  PairingRequest request{std::move(*token), now, *expires};
  pending_.insert_or_assign(request.token, request);
  return request;
}

std::expected<PairedDevice, std::string> PairingManager::complete_pairing(std::string_view token, PairedDevice device) {
  PairingPersistHook hook;
  {
    std::lock_guard lock(mutex_);
    auto match = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (base::constant_time_equals(it->first, token)) {
        match = it;
        break;
      }
    }
    if (match == pending_.end()) return std::unexpected(std::string("Invalid or expired pairing token"));
    if (clock_() > match->second.expires_at) {
      pending_.erase(match);
      return std::unexpected(std::string("Pairing token has expired"));
    }
    if (devices_.size() >= config_.max_devices)
      return std::unexpected(
          fmt::format("Maximum paired devices ({}) reached. Remove a device first.", config_.max_devices));
    pending_.erase(match);
    devices_.insert_or_assign(device.device_id, device);
    hook = persist_;
  }
  // Outside the lock: the hook may block on a database write.
  if (hook) hook(device, false);
  kernel_log()->debug("Device paired successfully device_id={}", device.device_id);
  return device;
}

std::expected<void, std::string> PairingManager::remove_device(std::string_view device_id) {
  PairedDevice removed;
  PairingPersistHook hook;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(std::string(device_id));
    if (it == devices_.end()) return std::unexpected(fmt::format("Device '{}' not found", device_id));
    removed = std::move(it->second);
    devices_.erase(it);
    hook = persist_;
  }
  if (hook) hook(removed, true);
  return {};
}

std::vector<PairedDevice> PairingManager::list_devices() const {
  std::lock_guard lock(mutex_);
  std::vector<PairedDevice> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

PairingPersistHook paired_devices_table_hook(std::shared_ptr<base::SqlitePool> pool) {
  return [pool = std::move(pool)](const PairedDevice& d, bool removed) {
    auto r = removed ? memory::remove_paired_device(pool, d.device_id)
                     : memory::save_paired_device(pool, d.device_id, d.display_name, d.platform,
                                                  d.paired_at.to_rfc3339(), d.last_seen.to_rfc3339(), d.push_token);
    if (!r)
      kernel_log()->warn("Failed to persist paired device device_id={} removed={} error={}", d.device_id, removed,
                         r.error().to_string());
  };
}

namespace {

constexpr std::string_view kPublicNtfy = "https://ntfy.sh";
constexpr std::chrono::seconds kPushTimeout{10};

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A header value may not carry control characters (a line break would end the header).
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

boost::asio::awaitable<std::vector<PairingManager::PushOutcome>> PairingManager::notify_devices(
    std::string title, std::string message) const {
  const std::string& provider = config_.push_provider;
  std::vector<PushOutcome> out;
  if (provider.empty() || provider == "none") co_return out;
  if (provider != "ntfy" && provider != "gotify") {
    kernel_log()->warn("Unknown push notification provider provider={}", provider);
    co_return out;
  }
  const bool ntfy = provider == "ntfy";
  auto fail = [&](std::string text) { return std::vector<PushOutcome>{PushOutcome{provider, std::move(text)}}; };
  base::HttpRequest request;
  request.method = "POST";
  request.timeout = kPushTimeout;
  if (ntfy) {
    if (!config_.ntfy_topic) co_return fail("ntfy_topic not configured");
    if (!header_safe(title)) co_return fail("ntfy request failed: the title is not a valid header value");
    request.url =
        without_trailing_slashes(config_.ntfy_url.value_or(std::string(kPublicNtfy))) + "/" + *config_.ntfy_topic;
    request.header("Title", title);
    request.body = std::move(message);
  } else {
    auto token = types::process_env("GOTIFY_APP_TOKEN");
    if (!token) co_return fail("GOTIFY_APP_TOKEN not set");
    auto server = types::process_env("GOTIFY_SERVER_URL");
    if (!server) co_return fail("GOTIFY_SERVER_URL not set");
    if (!header_safe(*token)) co_return fail("gotify request failed: the token is not a valid header value");
    request.url = without_trailing_slashes(*server) + "/message";
    request.header("X-Gotify-Key", *token, true);
    request.header("Content-Type", "application/json");
    request.body = nlohmann::json{{"title", title}, {"message", message}, {"priority", 5}}.dump();
  }
  base::HttpClient client;
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return fail(fmt::format("{} request failed: {}", provider, sent.error().message));
  if (!sent->is_success()) co_return fail(fmt::format("{} returned HTTP {} {}", provider, sent->status, sent->reason));
  for (const auto& device : list_devices()) out.push_back(PushOutcome{device.device_id, std::nullopt});
  co_return out;
}

}  // namespace kestovan::kernel
