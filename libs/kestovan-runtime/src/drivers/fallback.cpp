#include "kestovan/runtime/drivers/fallback.hpp"

#include "kestovan/base/log.hpp"
#include "kestovan/runtime/llm/llm_errors.hpp"

namespace kestovan::runtime::drivers {

namespace {

llm::LlmError empty_chain() { return llm::LlmError::api(0, "No drivers configured in fallback chain"); }

bool is_busy(const llm::LlmError& e) {
  return e.kind == llm::LlmError::Kind::RateLimited || e.kind == llm::LlmError::Kind::Overloaded;
}

}  // namespace

FallbackDriver::FallbackDriver(std::vector<FallbackEntry> chain) : chain_(std::move(chain)) {}

boost::asio::awaitable<llm::LlmResult> FallbackDriver::complete(const llm::CompletionRequest& request) {
  std::optional<llm::LlmError> last;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    const auto& entry = chain_[i];
    llm::CompletionRequest attempt = request;
    if (!entry.model.empty()) attempt.model = entry.model;
    auto result = co_await entry.driver->complete(std::move(attempt));
    if (result) co_return result;
    // Provider error bodies may echo a key back; the log gets the redacted text.
    base::logger("runtime")->warn("{} driver_index={} model={} error={}",
                                  is_busy(result.error()) ? "Driver rate-limited/overloaded, trying next fallback"
                                                          : "Fallback driver failed, trying next",
                                  i, entry.model, llm::redact_credentials(result.error().to_string()));
    last = std::move(result.error());
  }
  co_return std::unexpected(last ? std::move(*last) : empty_chain());
}

boost::asio::awaitable<llm::LlmResult> FallbackDriver::stream(const llm::CompletionRequest& request,
                                                              llm::StreamSender tx) {
  std::optional<llm::LlmError> last;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    const auto& entry = chain_[i];
    llm::CompletionRequest attempt = request;
    if (!entry.model.empty()) attempt.model = entry.model;
    llm::StreamSender attempt_tx = tx;
    auto result = co_await entry.driver->stream(std::move(attempt), std::move(attempt_tx));
    if (result) {
      tx.reset();
      co_return result;
    }
    base::logger("runtime")->warn("{} driver_index={} model={} error={}",
                                  is_busy(result.error())
                                      ? "Driver rate-limited/overloaded (stream), trying next fallback"
                                      : "Fallback driver (stream) failed, trying next",
                                  i, entry.model, llm::redact_credentials(result.error().to_string()));
    last = std::move(result.error());
  }
  tx.reset();
  co_return std::unexpected(last ? std::move(*last) : empty_chain());
}

}  // namespace kestovan::runtime::drivers
