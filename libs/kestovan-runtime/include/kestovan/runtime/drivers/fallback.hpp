// A chain of drivers answering as one: a call goes to the first driver, and after any failure
// to the next, until one succeeds. Retries of one driver and provider cooldowns belong to the
// callers.
#pragma once

#include <string>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

struct FallbackEntry {
  llm::LlmDriverPtr driver;
  std::string model;  // empty: the request's model is used
};

class FallbackDriver : public llm::LlmDriver {
 public:
  explicit FallbackDriver(std::vector<FallbackEntry> chain);

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  const std::vector<FallbackEntry>& chain() const { return chain_; }

 private:
  std::vector<FallbackEntry> chain_;
};

}  // namespace kestovan::runtime::drivers
