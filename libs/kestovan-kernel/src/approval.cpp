#include "kestovan/kernel/approval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/event_bus.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using types::ApprovalDecision;
using types::ApprovalRequest;
using types::ApprovalResolution;
using types::ApprovalScope;

namespace {

// Beyond this a time-out is "for ever": the timer's clock cannot represent much more.
constexpr std::uint64_t kLongestWaitSecs = 10ull * 365 * 24 * 3600;

std::string_view decision_name(ApprovalDecision d) {
  switch (d) {
    case ApprovalDecision::Approved:
      return "Approved";
    case ApprovalDecision::Denied:
      return "Denied";
    case ApprovalDecision::TimedOut:
      return "TimedOut";
  }
  return "Denied";
}

std::string scope_debug(const std::optional<ApprovalScope>& scope) {
  if (!scope) return "None";
  return *scope == ApprovalScope::OnceOnly ? "Some(OnceOnly)" : "Some(SessionTurn)";
}

std::string resolution_debug(const ApprovalResolution& r) {
  return fmt::format("ApprovalResolution {{ answer: {}, decision: {}, scope: {} }}",
                     r.answer ? "Some(" + base::utf8::debug_quoted(*r.answer) + ")" : std::string("None"),
                     decision_name(r.decision), scope_debug(r.scope));
}

ApprovalResolution bare(ApprovalDecision d) { return ApprovalResolution{d, std::nullopt, std::nullopt}; }

}  // namespace

ApprovalManager::ApprovalManager(types::ApprovalPolicy policy) : policy_(std::move(policy)) {}

types::ApprovalPolicy ApprovalManager::policy() const {
  std::shared_lock lock(policy_mutex_);
  return policy_;
}

void ApprovalManager::update_policy(types::ApprovalPolicy policy) {
  std::unique_lock lock(policy_mutex_);
  policy_ = std::move(policy);
}

bool ApprovalManager::requires_approval(std::string_view tool_name) const {
  std::shared_lock lock(policy_mutex_);
  const auto& listed = policy_.require_approval;
  return std::find(listed.begin(), listed.end(), tool_name) != listed.end();
}

types::RiskLevel ApprovalManager::classify_risk(std::string_view tool_name) {
  using types::RiskLevel;
  if (tool_name == "shell_exec") return RiskLevel::Critical;
  if (tool_name == "file_write" || tool_name == "file_delete" || tool_name == "spreadsheet_build")
    return RiskLevel::High;
  if (tool_name == "web_fetch" || tool_name == "browser_navigate") return RiskLevel::Medium;
  return RiskLevel::Low;
}

std::optional<ApprovalManager::PendingRequest> ApprovalManager::take_pending(const base::Uuid& id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  PendingRequest taken = std::move(it->second);
  pending_.erase(it);
  return taken;
}

asio::awaitable<ApprovalResolution> ApprovalManager::request_approval_with_resolution(ApprovalRequest request,
                                                                                      EventBus* bus) {
  using namespace asio::experimental::awaitable_operators;
  auto log = kernel_log();
  const base::Uuid request_id = request.id;

  auto channel = base::watch_channel<std::optional<ApprovalResolution>>(std::nullopt);
  auto receiver = std::move(channel.second);
  {
    // Counting and registering under one lock: concurrent requests cannot all pass.
    std::lock_guard lock(pending_mutex_);
    const auto same_agent = std::count_if(pending_.begin(), pending_.end(),
                                          [&](const auto& p) { return p.second.request.agent_id == request.agent_id; });
    if (static_cast<std::size_t>(same_agent) >= kMaxPendingPerAgent) {
      log->warn("Approval request rejected: too many pending agent_id={}", request.agent_id);
      co_return bare(ApprovalDecision::Denied);
    }
    pending_.insert_or_assign(request_id, PendingRequest{request, std::move(channel.first)});
  }
  log->info("Approval request submitted, waiting for resolution request_id={}", request_id.to_string());

  if (bus) {
    const auto parsed = types::AgentId::from_str(request.agent_id);
    const types::AgentId source = parsed ? *parsed : types::AgentId::generate();
    types::SystemEvent::ApprovalPending announced{
        request_id, source, request.tool_name,
        std::string(base::utf8::truncate(request.action_summary, kAnnouncedSummaryBytes))};
    co_await bus->publish(types::Event::create(source, types::EventTarget::Broadcast{}, types::SystemEvent{announced}));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(std::min(request.timeout_secs, kLongestWaitSecs)));
  const auto first = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
  const bool resolved_in_time = first.index() == 0 && std::get<0>(first);
  if (resolved_in_time) {
    if (auto value = receiver.borrow()) {
      log->debug("Approval resolved request_id={} resolution={}", request_id.to_string(), resolution_debug(*value));
      co_return *value;
    }
  }

  std::optional<PendingRequest> still_pending = take_pending(request_id);
  if (!still_pending) {
    // A resolver took the request just as the time ran out: its decision stands (it is
    // already recorded) and is here once the resolver has sent it or let go of its end.
    (void)co_await receiver.changed();
    if (auto value = receiver.borrow()) co_return *value;
  }
  push_recent(still_pending ? std::move(still_pending->request) : std::move(request), ApprovalDecision::TimedOut,
              std::nullopt, base::Timestamp::now());
  log->warn("Approval request timed out request_id={}", request_id.to_string());
  co_return bare(ApprovalDecision::TimedOut);
}

asio::awaitable<std::pair<ApprovalDecision, std::optional<ApprovalScope>>> ApprovalManager::request_approval_with_scope(
    ApprovalRequest request, EventBus* bus) {
  const ApprovalResolution r = co_await request_approval_with_resolution(std::move(request), bus);
  co_return std::pair{r.decision, r.scope};
}

asio::awaitable<ApprovalDecision> ApprovalManager::request_approval(ApprovalRequest request, EventBus* bus) {
  const ApprovalResolution r = co_await request_approval_with_resolution(std::move(request), bus);
  co_return r.decision;
}

std::expected<types::ApprovalResponse, std::string> ApprovalManager::resolve_with_scope(
    const base::Uuid& request_id, ApprovalDecision decision, std::optional<ApprovalScope> scope,
    std::optional<std::string> answer, std::optional<std::string> decided_by) {
  std::optional<PendingRequest> entry = take_pending(request_id);
  if (!entry) return std::unexpected("No pending approval request with id " + request_id.to_string());
  const base::Timestamp now = base::Timestamp::now();
  types::ApprovalResponse response{request_id, decision, now, decided_by, answer, scope};
  push_recent(entry->request, decision, decided_by, now);
  // A waiter that is gone simply never reads it.
  entry->sender.send(ApprovalResolution{decision, scope, std::move(answer)});
  kernel_log()->info("Approval request resolved request_id={} decision={} scope={}", request_id.to_string(),
                     decision_name(decision), scope_debug(scope));
  return response;
}

std::vector<ApprovalRequest> ApprovalManager::list_pending() const {
  std::lock_guard lock(pending_mutex_);
  std::vector<ApprovalRequest> out;
  out.reserve(pending_.size());
  for (const auto& [id, p] : pending_) out.push_back(p.request);
  return out;
}

std::vector<ApprovalRecord> ApprovalManager::list_recent(std::size_t limit) const {
  std::lock_guard lock(recent_mutex_);
  const std::size_t n = std::min(limit, recent_.size());
  return std::vector<ApprovalRecord>(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(n));
}

void ApprovalManager::push_recent(ApprovalRequest request, ApprovalDecision decision,
                                  std::optional<std::string> decided_by, base::Timestamp decided_at) {
  std::lock_guard lock(recent_mutex_);
  recent_.push_front(ApprovalRecord{std::move(request), decision, std::move(decided_by), decided_at});
  while (recent_.size() > kRecentLimit) recent_.pop_back();
}

}  // namespace kestovan::kernel
