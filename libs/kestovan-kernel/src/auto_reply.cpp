#include "kestovan/kernel/auto_reply.hpp"

#include <algorithm>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace {
std::size_t permit_count(std::uint64_t max_concurrent) {
  const auto most = static_cast<std::uint64_t>(std::counting_semaphore<>::max());
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(max_concurrent, 1, most));
}
}  // namespace

AutoReplyEngine::AutoReplyEngine(types::AutoReplyConfig config)
    : config_(std::move(config)),
      permits_(permit_count(config_.max_concurrent)),
      semaphore_(static_cast<std::ptrdiff_t>(permits_)) {}

std::optional<types::AgentId> AutoReplyEngine::should_reply(std::string_view message, std::string_view,
                                                            const types::AgentId& agent) const {
  if (!config_.enabled) return std::nullopt;
  const std::string lower = base::utf8::to_lower(message);
  for (const auto& pattern : config_.suppress_patterns) {
    if (lower.find(base::utf8::to_lower(pattern)) != std::string::npos) {
      kernel_log()->debug("Auto-reply suppressed by pattern pattern={}", pattern);
      return std::nullopt;
    }
  }
  return agent;
}

}  // namespace kestovan::kernel
