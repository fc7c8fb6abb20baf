#pragma once
// AgentScheduler: each agent's hourly budget of LLM tokens, and the handles of tasks that run
// on an agent's behalf so they can be aborted when the agent is killed. Money is the
// metering engine's business, not this one's.
//
// The token window is fixed, 3600 s long, starts at registration (or a reset) and restarts
// lazily: an operation that finds a whole hour gone starts a new window first. It runs on
// the monotonic clock, so wall-clock changes do not move it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "kestovan/kernel/error.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/agent_resources.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::kernel {

// Tokens used in the current window and when the window started.
struct UsageTracker {
  std::uint64_t tokens = 0;
  std::chrono::steady_clock::time_point window_start;
};

// A task started for an agent: aborting it asks it to stop (how is up to whoever started
// it, e.g. emitting its cancellation signal on its own executor).
class AgentTaskHandle {
 public:
  explicit AgentTaskHandle(std::function<void()> abort) : abort_(std::move(abort)) {}
  void abort() const {
    if (abort_) abort_();
  }

 private:
  std::function<void()> abort_;
};

class AgentScheduler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{3600};

  // `clock` defaults to the monotonic clock; tests pass their own.
  explicit AgentScheduler(Clock clock = {});

  // Stores (or replaces) the quota and starts a fresh window with 0 tokens used.
  void register_agent(const types::AgentId& id, const types::ResourceQuota& quota);
  // Forgets the agent's quota and usage.
  void unregister_agent(const types::AgentId& id);
  // Fails with "Resource quota exceeded: Token limit exceeded: {used} / {limit}" once the
  // window's tokens are above the limit (reaching it exactly still passes).
  KernelResult<void> check_quota(const types::AgentId& id);
  // Adds input + output tokens (cache counts are not added).
  void record_usage(const types::AgentId& id, const types::TokenUsage& usage);
  // Tokens left in the window, floored at 0; none without a limit.
  std::optional<std::uint64_t> token_headroom(const types::AgentId& id);
  // Starts a fresh window with 0 tokens (a session reset).
  void reset_usage(const types::AgentId& id);
  // The window's count as it stands, without restarting an expired window.
  std::optional<std::uint64_t> used_tokens(const types::AgentId& id) const;

  void store_task(const types::AgentId& id, AgentTaskHandle handle);
  // Takes the agent's task handle out, if any, and aborts that task.
  void abort_task(const types::AgentId& id);

 private:
  void roll_window(UsageTracker& t) const;

  Clock clock_;
  mutable std::shared_mutex quotas_mutex_;
  std::unordered_map<types::AgentId, types::ResourceQuota> quotas_;
  mutable std::shared_mutex usage_mutex_;
  std::unordered_map<types::AgentId, UsageTracker> usage_;
  std::shared_mutex tasks_mutex_;
  std::unordered_map<types::AgentId, AgentTaskHandle> tasks_;
};

}  // namespace kestovan::kernel
