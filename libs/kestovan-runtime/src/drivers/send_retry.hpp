#pragma once
// The HTTP send the provider drivers share: rate-limit and overload answers are retried on
// the fixed schedule, every other failure becomes an error at once for central classification.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers::detail {

struct OpenedAnswer {
  std::optional<base::HttpStream> stream;
  std::optional<llm::LlmError> error;
};

struct ProviderSend {
  std::string url;
  std::vector<base::HttpHeader> headers;
  std::string body;
  std::string_view sending_log;   // debug text before each attempt
  std::string_view retry_log;     // warning text before each wait
  std::uint16_t overload_status;  // the provider's overload status, retried like 429
  // The error for any other non-2xx status, given the answer's body.
  llm::LlmError (*error_for)(std::uint16_t status, const std::string& body);
};

// `send` must outlive the call (pass a named object, not a temporary).
boost::asio::awaitable<OpenedAnswer> send_with_retries(const base::HttpClient& client, const ProviderSend& send);

}  // namespace kestovan::runtime::drivers::detail
