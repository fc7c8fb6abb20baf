#include "kestovan/runtime/drivers/instrumenting_llm.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestovan::runtime::drivers {

namespace {

bool plain_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::string sanitize_provider_prometheus(std::string_view provider) {
  std::string out;
  out.reserve(provider.size());
  for (char c : provider) out.push_back(plain_label_char(c) ? c : '_');
  return out;
}

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(plain_label_char(c) ? c : '_');
    }
  }
  return out;
}

std::shared_ptr<LlmCallCounters> LlmCallMetrics::agg(std::string_view label) {
  const std::string key(label);
  if (auto hit = counters_.get(key)) return *hit;
  return counters_.upsert(key, [](std::shared_ptr<LlmCallCounters>& slot) {
    if (!slot) slot = std::make_shared<LlmCallCounters>();
    return slot;
  });
}

void LlmCallMetrics::on_request_end(std::string_view label, std::chrono::steady_clock::time_point started,
                                    bool failed) {
  auto counters = agg(label);
  auto now = std::chrono::steady_clock::now();
  std::uint64_t ns = 0;
  if (now > started) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
    ns = d < 0 ? 0 : static_cast<std::uint64_t>(d);
  }
  if (failed) counters->errors.fetch_add(1, std::memory_order_relaxed);
  // Saturating add.
  auto cur = counters->latency_ns_sum.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = cur > std::numeric_limits<std::uint64_t>::max() - ns ? std::numeric_limits<std::uint64_t>::max() : cur + ns;
  } while (!counters->latency_ns_sum.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  counters->latency_count.fetch_add(1, std::memory_order_relaxed);
  counters->in_flight.fetch_sub(1, std::memory_order_relaxed);
}

std::string LlmCallMetrics::render_prometheus() const {
  std::string out =
      "# HELP llm_requests_total Total LLM HTTP requests started.\n"
      "# TYPE llm_requests_total counter\n"
      "# HELP llm_errors_total Total LLM HTTP requests that ended in error.\n"
      "# TYPE llm_errors_total counter\n"
      "# HELP llm_in_flight In-flight LLM HTTP requests.\n"
      "# TYPE llm_in_flight gauge\n"
      "# HELP llm_latency_seconds_sum Sum of LLM request wall times (seconds).\n"
      "# TYPE llm_latency_seconds_sum counter\n"
      "# HELP llm_latency_seconds_count LLM requests with recorded latency.\n"
      "# TYPE llm_latency_seconds_count counter\n";
  counters_.for_each([&](const std::string& label, const std::shared_ptr<LlmCallCounters>& c) {
    std::string l = escape_label(label);
    auto ns = c->latency_ns_sum.load(std::memory_order_relaxed);
    out += fmt::format("llm_requests_total{{provider=\"{}\"}} {}\n", l, c->requests.load());
    out += fmt::format("llm_errors_total{{provider=\"{}\"}} {}\n", l, c->errors.load());
    out += fmt::format("llm_in_flight{{provider=\"{}\"}} {}\n", l, c->in_flight.load());
    out += fmt::format("llm_latency_seconds_sum{{provider=\"{}\"}} {}.{:09}\n", l, ns / 1000000000u, ns % 1000000000u);
    out += fmt::format("llm_latency_seconds_count{{provider=\"{}\"}} {}\n", l, c->latency_count.load());
  });
  return out;
}

InstrumentingLlmDriver::InstrumentingLlmDriver(std::string provider_label, llm::LlmDriverPtr inner,
                                               std::shared_ptr<LlmCallMetrics> metrics)
    : label_(std::move(provider_label)), inner_(std::move(inner)), metrics_(std::move(metrics)) {}

boost::asio::awaitable<llm::LlmResult> InstrumentingLlmDriver::complete(const llm::CompletionRequest& request) {
  auto counters = metrics_->agg(label_);
  counters->requests.fetch_add(1, std::memory_order_relaxed);
  counters->in_flight.fetch_add(1, std::memory_order_relaxed);
  auto started = std::chrono::steady_clock::now();
  auto result = co_await inner_->complete(std::move(request));
  metrics_->on_request_end(label_, started, !result.has_value());
  co_return result;
}

boost::asio::awaitable<llm::LlmResult> InstrumentingLlmDriver::stream(const llm::CompletionRequest& request,
                                                                      llm::StreamSender tx) {
  auto counters = metrics_->agg(label_);
  counters->requests.fetch_add(1, std::memory_order_relaxed);
  counters->in_flight.fetch_add(1, std::memory_order_relaxed);
  auto started = std::chrono::steady_clock::now();
  auto result = co_await inner_->stream(std::move(request), std::move(tx));
  metrics_->on_request_end(label_, started, !result.has_value());
  co_return result;
}

}  // namespace kestovan::runtime::drivers
