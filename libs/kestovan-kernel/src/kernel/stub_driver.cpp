#include "kestovan/kernel/stub_driver.hpp"

namespace kestovan::kernel {

boost::asio::awaitable<runtime::llm::LlmResult> StubDriver::complete(const runtime::llm::CompletionRequest&) {
  co_return std::unexpected(runtime::llm::LlmError::missing_api_key(std::string(kNoProviderConfigured)));
}

}  // namespace kestovan::kernel
