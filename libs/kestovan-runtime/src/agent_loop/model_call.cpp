#include "kestovan/runtime/agent_loop/model_call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "agent_loop/local_endpoint.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/llm/builtin_catalog.hpp"
#include "kestovan/runtime/llm/llm_errors.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using llm::CompletionRequest;
using llm::LlmError;

constexpr std::string_view kFreeModelNote = "OpenRouter free-tier model (primary rate limited or overloaded)";

// The log texts of one variant; the streaming ones carry their own wording.
struct CallTexts {
  std::string_view probe;
  std::string_view rate_limited;
  std::string_view overloaded;
  std::string_view classified;
  std::string_view primary_not_found;
  std::string_view create_failed;
  std::string_view trying_fallback;
  std::string_view fallback_succeeded;
  std::string_view fallback_failed;
  std::string_view trying_free;
  std::string_view free_succeeded;
  std::string_view free_failed;
};

constexpr CallTexts kPlainTexts{
    "Allowing probe request through circuit breaker",
    "Rate limited, retrying after delay",
    "Model overloaded, retrying after delay",
    "LLM error classified: {}",
    "Primary model not found, trying {} fallback model(s)",
    "Failed to create fallback driver, skipping",
    "Trying fallback model",
    "Fallback model succeeded",
    "Fallback model failed",
    "Trying OpenRouter fallback model",
    "OpenRouter fallback succeeded",
    "OpenRouter fallback failed",
};

constexpr CallTexts kStreamTexts{
    "Allowing probe request through circuit breaker (stream)",
    "Rate limited (stream), retrying after delay",
    "Model overloaded (stream), retrying after delay",
    "LLM stream error classified: {}",
    "Primary model not found (stream), trying {} fallback model(s)",
    "Failed to create fallback stream driver, skipping",
    "Trying fallback model (stream)",
    "Fallback model succeeded (stream)",
    "Fallback model failed (stream)",
    "Trying OpenRouter fallback model (stream)",
    "OpenRouter fallback succeeded (stream)",
    "OpenRouter fallback failed (stream)",
};

std::mutex g_wait_mu;
std::optional<double> g_wait_scale;
std::function<void(std::uint64_t)> g_wait_observer;

// False when the wait was cancelled (the turn was dropped): no further attempt is made.
boost::asio::awaitable<bool> backoff_wait(std::uint64_t scheduled_ms) {
  std::function<void(std::uint64_t)> observer;
  double scale = 1.0;
  {
    std::lock_guard lock(g_wait_mu);
    observer = g_wait_observer;
    if (g_wait_scale) scale = std::max(0.0, *g_wait_scale);
  }
  if (observer) observer(scheduled_ms);
  auto ms = static_cast<std::int64_t>(static_cast<double>(scheduled_ms) * scale);
  if (ms <= 0) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec != boost::asio::error::operation_aborted;
}

// One call of a driver: streamed into `tx` when there is a sender, else plain.
boost::asio::awaitable<llm::LlmResult> invoke(llm::LlmDriver& driver, const CompletionRequest& request,
                                              const llm::StreamSender* tx) {
  if (tx) co_return co_await driver.stream(request, *tx);
  co_return co_await driver.complete(request);
}

types::DuskwellError driver_error(std::string text) { return types::DuskwellError::LlmDriver(std::move(text)); }

// A provider's raw error as it may be shown or logged: an HTML outage page is replaced, keys
// and bearer tokens are redacted and the length is capped.
std::string displayable_raw(std::string_view raw) {
  if (llm::is_html_error_page(raw)) return "provider returned an error page (possible outage)";
  return llm::cap_message(llm::redact_credentials(raw), 500);
}

std::string_view category_debug_name(llm::LlmErrorCategory c) {
  using C = llm::LlmErrorCategory;
  switch (c) {
    case C::RateLimit:
      return "RateLimit";
    case C::Overloaded:
      return "Overloaded";
    case C::Timeout:
      return "Timeout";
    case C::Billing:
      return "Billing";
    case C::Auth:
      return "Auth";
    case C::ContextOverflow:
      return "ContextOverflow";
    case C::Format:
      return "Format";
    case C::ModelNotFound:
      return "ModelNotFound";
  }
  return "Format";
}

// A driver configuration for another provider. Command-line drivers keep their own
// permission prompts: a fallback never switches them off behind the user's back.
drivers::DriverConfig adhoc_config(std::string provider, std::optional<std::string> key,
                                   std::optional<std::string> base_url) {
  drivers::DriverConfig c;
  c.provider = std::move(provider);
  c.api_key = std::move(key);
  c.base_url = std::move(base_url);
  c.skip_permissions = false;
  return c;
}

boost::asio::awaitable<FreeFallbackResult> free_fallbacks(const CompletionRequest& request, const llm::StreamSender* tx,
                                                          const AdhocDriverContext& context, const CallTexts& t) {
  auto driver = resolve_adhoc_driver(
      context, adhoc_config(std::string(kFreeModelProvider), env_var("OPENROUTER_API_KEY"), std::nullopt));
  if (!driver)
    co_return std::unexpected(
        driver_error(fmt::format("OpenRouter fallback driver init failed: {}", driver.error().to_string())));
  for (std::size_t i = 0; i < std::size(kFreeModels); ++i) {
    std::string model(kFreeModels[i]);
    CompletionRequest req = request;
    req.model = model;
    log()->warn("{} fallback_index={} model={}", t.trying_free, i, model);
    auto r = co_await invoke(**driver, req, tx);
    if (r) {
      log()->info("{} fallback_index={} model={}", t.free_succeeded, i, model);
      co_return std::make_pair(std::move(*r), std::move(model));
    }
    log()->warn("{} fallback_index={} model={} error={}", t.free_failed, i, model, r.error().to_string());
  }
  co_return std::unexpected(driver_error("OpenRouter fallback models failed"));
}

// The configured fallbacks, tried in list order after a model-not-found answer.
boost::asio::awaitable<std::optional<ModelCallOutcome>> configured_fallbacks(
    const CompletionRequest& request, const llm::StreamSender* tx, std::span<const types::FallbackModel> fallbacks,
    const AdhocDriverContext& context, const CallTexts& t) {
  log()->warn(fmt::runtime(t.primary_not_found), fallbacks.size());
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    const auto& fb = fallbacks[i];
    std::optional<std::string> key;
    if (fb.api_key_env) key = env_var(*fb.api_key_env);
    auto driver = resolve_adhoc_driver(context, adhoc_config(fb.provider, std::move(key), fb.base_url));
    if (!driver) {
      log()->warn("{} fallback_index={} provider={} model={} error={}", t.create_failed, i, fb.provider, fb.model,
                  driver.error().to_string());
      continue;
    }
    CompletionRequest req = request;
    req.model = fb.model;
    log()->warn("{} fallback_index={} provider={} model={}", t.trying_fallback, i, fb.provider, fb.model);
    auto r = co_await invoke(**driver, req, tx);
    if (r) {
      log()->info("{} fallback_index={} provider={} model={}", t.fallback_succeeded, i, fb.provider, fb.model);
      co_return ModelCallOutcome{
          std::move(*r), LlmFallbackUsed{fmt::format("Fallback {}/{} (primary model not found)", fb.provider, fb.model),
                                         fb.provider, fb.model}};
    }
    log()->warn("{} fallback_index={} provider={} model={} error={}", t.fallback_failed, i, fb.provider, fb.model,
                r.error().to_string());
  }
  co_return std::nullopt;
}

boost::asio::awaitable<ModelCallResult> run_with_retry(llm::LlmDriver& driver, const CompletionRequest& request,
                                                       const llm::StreamSender* tx,
                                                       std::span<const types::FallbackModel> fallbacks,
                                                       const AdhocDriverContext& context,
                                                       std::optional<std::string> provider,
                                                       llm::ProviderCooldown* cooldown, const CallTexts& t) {
  const bool tracked = provider.has_value() && cooldown != nullptr;
  if (tracked) {
    auto verdict = cooldown->check(*provider);
    if (verdict.kind == llm::CooldownVerdict::Kind::Probe) {
      log()->debug("{} provider={}", t.probe, *provider);
    } else if (verdict.kind == llm::CooldownVerdict::Kind::Blocked) {
      co_return std::unexpected(driver_error(fmt::format("Provider '{}' is in cooldown ({}). Retry in {}s.", *provider,
                                                         verdict.reason, verdict.remaining_secs)));
    }
  }

  for (std::uint32_t attempt = 0; attempt <= kModelCallRetries; ++attempt) {
    auto result = co_await invoke(driver, request, tx);
    if (result) {
      if (tracked) cooldown->record_success(*provider);
      co_return ModelCallOutcome{std::move(*result), std::nullopt};
    }
    const LlmError& err = result.error();

    if (err.kind == LlmError::Kind::RateLimited || err.kind == LlmError::Kind::Overloaded) {
      const bool rate_limited = err.kind == LlmError::Kind::RateLimited;
      if (attempt < kModelCallRetries) {
        std::uint64_t delay = std::max(kModelCallBackoffBaseMs << attempt, err.retry_after_ms);
        log()->warn("{} attempt={} delay_ms={}", rate_limited ? t.rate_limited : t.overloaded, attempt, delay);
        if (!co_await backoff_wait(delay)) co_return std::unexpected(driver_error("Model call cancelled"));
        continue;
      }
      if (tracked) cooldown->record_failure(*provider, false);
      if (!primary_provider_is_local(provider, context)) {
        auto free = co_await free_fallbacks(request, tx, context, t);
        if (free)
          co_return ModelCallOutcome{
              std::move(free->first),
              LlmFallbackUsed{std::string(kFreeModelNote), std::string(kFreeModelProvider), std::move(free->second)}};
      } else {
        log()->debug("free cloud models skipped for a local provider provider={}", provider.value_or(""));
      }
      co_return std::unexpected(
          driver_error(rate_limited ? fmt::format("Rate limited after {} retries", kModelCallRetries)
                                    : fmt::format("Model overloaded after {} retries", kModelCallRetries)));
    }

    // Every other failure ends the attempts on this driver, whatever its classification.
    std::string raw = err.to_string();
    std::optional<std::uint16_t> status;
    if (err.kind == LlmError::Kind::Api) status = err.status;
    auto classified = llm::classify_error(raw, status);
    std::string shown = displayable_raw(raw);
    log()->warn("{} category={} retryable={} raw={}",
                fmt::format(fmt::runtime(t.classified), classified.sanitized_message),
                category_debug_name(classified.category), classified.is_retryable, shown);
    if (tracked) cooldown->record_failure(*provider, classified.is_billing);
    if (classified.category == llm::LlmErrorCategory::ModelNotFound && !fallbacks.empty()) {
      auto answered = co_await configured_fallbacks(request, tx, fallbacks, context, t);
      if (answered) co_return std::move(*answered);
    }
    if (classified.category == llm::LlmErrorCategory::Format)
      co_return std::unexpected(driver_error(fmt::format("{} \u2014 raw: {}", classified.sanitized_message, shown)));
    co_return std::unexpected(driver_error(std::move(classified.sanitized_message)));
  }
  co_return std::unexpected(driver_error(fmt::format("Rate limited after {} retries", kModelCallRetries)));
}

}  // namespace

boost::asio::awaitable<ModelCallResult> call_with_retry(llm::LlmDriver& driver, const CompletionRequest& request,
                                                        std::span<const types::FallbackModel> fallbacks,
                                                        const AdhocDriverContext& context,
                                                        std::optional<std::string> provider,
                                                        llm::ProviderCooldown* cooldown) {
  co_return co_await run_with_retry(driver, request, nullptr, fallbacks, context, std::move(provider), cooldown,
                                    kPlainTexts);
}

boost::asio::awaitable<ModelCallResult> stream_with_retry(llm::LlmDriver& driver, const CompletionRequest& request,
                                                          llm::StreamSender tx,
                                                          std::span<const types::FallbackModel> fallbacks,
                                                          const AdhocDriverContext& context,
                                                          std::optional<std::string> provider,
                                                          llm::ProviderCooldown* cooldown) {
  // The sender is owned here and let go when the call returns.
  llm::StreamSender owned = std::move(tx);
  co_return co_await run_with_retry(driver, request, &owned, fallbacks, context, std::move(provider), cooldown,
                                    kStreamTexts);
}

boost::asio::awaitable<FreeFallbackResult> try_openrouter_free_fallbacks(const CompletionRequest& request,
                                                                         const AdhocDriverContext& context) {
  co_return co_await free_fallbacks(request, nullptr, context, kPlainTexts);
}

boost::asio::awaitable<FreeFallbackResult> try_openrouter_free_fallbacks_stream(const CompletionRequest& request,
                                                                                llm::StreamSender tx,
                                                                                const AdhocDriverContext& context) {
  llm::StreamSender owned = std::move(tx);
  co_return co_await free_fallbacks(request, &owned, context, kStreamTexts);
}

std::expected<llm::LlmDriverPtr, LlmError> resolve_adhoc_driver(const AdhocDriverContext& context,
                                                                drivers::DriverConfig config) {
  if (context.kernel) {
    auto driver = context.kernel->get_llm_driver(config);
    if (!driver) return std::unexpected(LlmError::http(std::move(driver.error())));
    return std::move(*driver);
  }
  types::LlmConfig defaults;
  const types::LlmConfig& settings = context.llm_config ? *context.llm_config : defaults;
  if (auto client = drivers::build_llm_http_client(settings)) config.http_client = std::move(*client);
  return drivers::create_driver(config);
}

std::string strip_provider_prefix(std::string_view model, std::string_view provider) {
  for (char sep : {'/', ':'}) {
    if (model.size() > provider.size() && model.starts_with(provider) && model[provider.size()] == sep)
      return std::string(model.substr(provider.size() + 1));
  }
  return std::string(model);
}

bool primary_provider_is_local(std::optional<std::string_view> provider, const AdhocDriverContext& context) {
  if (context.primary_base_url && is_local_endpoint(*context.primary_base_url)) return true;
  if (!provider) return false;
  std::optional<std::string> url;
  if (context.kernel) url = context.kernel->lookup_provider_url(*provider);
  for (const auto& info : llm::builtin_providers()) {
    if (info.id != *provider) continue;
    if (!info.key_required) return true;
    if (!url) url = info.base_url;
    break;
  }
  if (!url) {
    if (auto d = drivers::provider_defaults(*provider)) url = std::string(d->base_url);
  }
  return url && is_local_endpoint(*url);
}

void set_model_call_wait_scale(std::optional<double> scale) {
  std::lock_guard lock(g_wait_mu);
  g_wait_scale = scale;
}

void set_model_call_wait_observer(std::function<void(std::uint64_t)> observer) {
  std::lock_guard lock(g_wait_mu);
  g_wait_observer = std::move(observer);
}

}  // namespace kestovan::runtime::agent_loop
