// Per-provider call counts of every driver the factory hands out: calls started, failed, in
// flight and their wall time, rendered as Prometheus lines by the metrics route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestovan/base/sharded_map.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

struct LlmCallCounters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::uint64_t> latency_ns_sum{0};
  std::atomic<std::uint64_t> latency_count{0};
};

class LlmCallMetrics {
 public:
  LlmCallMetrics() = default;

  // The label's counters, created at zero on first use.
  std::shared_ptr<LlmCallCounters> agg(std::string_view label);
  void on_request_end(std::string_view label, std::chrono::steady_clock::time_point started, bool failed);
  std::string render_prometheus() const;

 private:
  base::ShardedMap<std::string, std::shared_ptr<LlmCallCounters>> counters_;
};

class InstrumentingLlmDriver : public llm::LlmDriver {
 public:
  InstrumentingLlmDriver(std::string provider_label, llm::LlmDriverPtr inner, std::shared_ptr<LlmCallMetrics> metrics);

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  const std::string& provider_label() const { return label_; }
  const llm::LlmDriverPtr& inner() const { return inner_; }

 private:
  std::string label_;
  llm::LlmDriverPtr inner_;
  std::shared_ptr<LlmCallMetrics> metrics_;
};

// Every character other than ASCII letters, digits, "_", "-" and "." becomes "_".
std::string sanitize_provider_prometheus(std::string_view provider);
// Label escaping: quote and backslash escaped, other characters outside [A-Za-z0-9._-] become "_".
std::string escape_label(std::string_view label);

}  // namespace kestovan::runtime::drivers
