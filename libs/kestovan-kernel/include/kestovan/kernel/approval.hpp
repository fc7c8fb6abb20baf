#pragma once
// ApprovalManager: the kernel's human-in-the-loop gate. A task that needs a person's
// decision hands over an ApprovalRequest and waits, in that same task, until somebody
// resolves it or its time runs out; resolvers (API routes, chat commands) reach the waiting
// task only through the manager. It also holds the approval policy, classifies a tool's
// risk, announces each new request on the event bus and keeps the 100 most recently
// finished approvals. Nothing is persisted.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/base/watch.hpp"
#include "kestovan/types/approval.hpp"

namespace kestovan::kernel {

class EventBus;

struct ApprovalRecord {
  types::ApprovalRequest request;
  types::ApprovalDecision decision = types::ApprovalDecision::Denied;
  std::optional<std::string> decided_by;
  base::Timestamp decided_at;

  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

class ApprovalManager {
 public:
  static constexpr std::size_t kMaxPendingPerAgent = 5;
  static constexpr std::size_t kRecentLimit = 100;
  static constexpr std::size_t kAnnouncedSummaryBytes = 400;

  explicit ApprovalManager(types::ApprovalPolicy policy);

  types::ApprovalPolicy policy() const;
  // Later calls see the new policy; requests already waiting keep their own time-out.
  void update_policy(types::ApprovalPolicy policy);

  // True when the policy lists the tool (whole name, case-sensitive). A tool listed
  // explicitly needs approval even when it is one of those exempt from operator approval:
  // the listing is the operator's own choice.
  bool requires_approval(std::string_view tool_name) const;
  static types::RiskLevel classify_risk(std::string_view tool_name);

  // Registers the request, announces it on `bus` (when given) and waits at most its
  // `timeout_secs` for a resolution. A sixth pending request of one agent is refused at
  // once with Denied; the count and the registration are one step, so the limit holds
  // under concurrent requests. Never fails: no resolution in time is TimedOut.
  boost::asio::awaitable<types::ApprovalResolution> request_approval_with_resolution(types::ApprovalRequest request,
                                                                                     EventBus* bus);
  boost::asio::awaitable<std::pair<types::ApprovalDecision, std::optional<types::ApprovalScope>>>
  request_approval_with_scope(types::ApprovalRequest request, EventBus* bus);
  boost::asio::awaitable<types::ApprovalDecision> request_approval(types::ApprovalRequest request, EventBus* bus);

  // Resolves a pending request and hands the resolution to its waiting task; "No pending
  // approval request with id {}" when it is not pending (never was, or already finished).
  std::expected<types::ApprovalResponse, std::string> resolve_with_scope(const base::Uuid& request_id,
                                                                         types::ApprovalDecision decision,
                                                                         std::optional<types::ApprovalScope> scope,
                                                                         std::optional<std::string> answer,
                                                                         std::optional<std::string> decided_by);

  std::vector<types::ApprovalRequest> list_pending() const;
  // Newest first, at most `limit`.
  std::vector<ApprovalRecord> list_recent(std::size_t limit) const;
  void push_recent(types::ApprovalRequest request, types::ApprovalDecision decision,
                   std::optional<std::string> decided_by, base::Timestamp decided_at);

 private:
  // The slot a resolution travels through: empty until the resolver sends one.
  using ResolutionSender = base::WatchSender<std::optional<types::ApprovalResolution>>;

  struct PendingRequest {
    types::ApprovalRequest request;
    ResolutionSender sender;
  };

  std::optional<PendingRequest> take_pending(const base::Uuid& id);

  mutable std::mutex pending_mutex_;
  std::unordered_map<base::Uuid, PendingRequest> pending_;
  mutable std::mutex recent_mutex_;
  std::deque<ApprovalRecord> recent_;  // newest at the front
  mutable std::shared_mutex policy_mutex_;
  types::ApprovalPolicy policy_;
};

}  // namespace kestovan::kernel
