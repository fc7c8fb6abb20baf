#include "drivers/send_retry.hpp"

#include "drivers/driver_common.hpp"
#include "drivers/retry_wait.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/runtime/drivers/retry.hpp"

namespace kestovan::runtime::drivers::detail {

boost::asio::awaitable<OpenedAnswer> send_with_retries(const base::HttpClient& client, const ProviderSend& send) {
  auto log = base::logger("runtime");
  for (std::uint32_t attempt = 0; attempt <= kMaxRetries; ++attempt) {
    log->debug("{} url={} attempt={}", send.sending_log, send.url, attempt);
    base::HttpRequest req;
    req.method = "POST";
    req.url = send.url;
    req.headers = send.headers;
    req.body = send.body;
    auto opened = co_await client.open(std::move(req));
    if (!opened) co_return OpenedAnswer{std::nullopt, http_error(opened.error().message)};
    const auto status = opened->status();
    if (status == 429 || status == send.overload_status) {
      if (attempt < kMaxRetries) {
        auto wait = rate_limit_wait_ms(attempt);
        log->warn("{} status={} retry_ms={}", send.retry_log, status, wait);
        co_await retry_wait(wait);
        continue;
      }
      co_return OpenedAnswer{std::nullopt, status == 429 ? rate_limited_error(kGiveUpRetryAfterMs)
                                                         : overloaded_error(kGiveUpRetryAfterMs)};
    }
    if (status < 200 || status >= 300) {
      std::string text = co_await read_body_or_empty(*opened);
      co_return OpenedAnswer{std::nullopt, send.error_for(static_cast<std::uint16_t>(status), text)};
    }
    co_return OpenedAnswer{std::move(*opened), std::nullopt};
  }
  co_return OpenedAnswer{std::nullopt, api_error(0, "Max retries exceeded")};
}

}  // namespace kestovan::runtime::drivers::detail
