#pragma once
// The phases of one LLM turn, shared by the plain turn and the streaming turn: entry and
// session, pre-emptive compaction, quota and budget gates, workspace and tools, prompt
// context, model routing, efficient mode and driver, and the bookkeeping after the loop.
// What differs between the two roads is named in `TurnRoad`; nothing else branches on it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestovan/base/blocking.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::kernel {

// The differences of the two roads.
struct TurnRoad {
  bool streaming = false;
  // Where the turn's phase callback sends its stream events (streaming road only).
  std::optional<runtime::llm::StreamSender> stream;
};

// What the caller hands the turn.
struct TurnInputs {
  types::AgentEntry entry;
  types::AgentId agent_id;
  std::string message;
  std::shared_ptr<runtime::KernelHandle> kernel_handle;
  std::optional<std::vector<types::ContentBlock>> content_blocks;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<types::OrchestrationContext> orchestration_ctx;
  std::optional<AdaptiveWorkflowOverrides> workflow_overrides;
  std::optional<MessageTurnConstraints> turn_constraints;
  TurnRoad road;
};

// The turn's working values, made phase by phase.
struct TurnWork {
  std::optional<std::string> sender_id;  // the copy kept for quota records and telemetry
  std::optional<types::OrchestrationContext> trace_ctx;
  bool trace_started_here = false;
  types::AgentId billing_agent_id;
  types::ResourceQuota billing_quota;
  memory::Session session;
  std::size_t messages_before = 0;
  types::AgentManifest manifest;
  SkillRegistry skill_snapshot{std::filesystem::path()};
  runtime::llm::ToolList tools;  // shared with the agent's earlier turns while it stays the same
  std::string loop_message;
  std::shared_ptr<memory::ConversationTelemetryTurn> telemetry_turn;
  types::EffectiveRuntimeLimits limits;
  std::optional<std::uint64_t> context_window;
  std::optional<types::ModelTier> model_tier;
  runtime::llm::LlmDriverPtr driver;
  std::uint64_t turn_token = 0;
  // Filled by the bookkeeping: the usage row's id and the turn's cost.
  std::optional<std::string> usage_id;
  double turn_cost = 0.0;
  // Set when the loop's last save already stored the turn's host_meta: the token estimates it
  // was built from (their telemetry is taken once), and the message that got it with what that
  // message held before, so the bookkeeping sees the session as it was before the patch.
  struct HostMetaAttached {
    std::uint64_t original_tokens_est = 0;
    std::uint64_t compressed_tokens_est = 0;
    std::optional<std::size_t> index;
    std::optional<nlohmann::json> held;
  };
  std::optional<HostMetaAttached> host_meta_attached;
  // The turn's new messages as the bookkeeping stores them (before the host_meta patch) and the
  // result they go with, taken with the patch for records that commit with the loop's final save.
  struct JoinedRecords {
    std::vector<types::Message> fresh;
    runtime::agent_loop::AgentLoopResult result;
  };
  std::optional<JoinedRecords> joined_records;
  // Set when the turn's records committed with the loop's final save (usage_id and turn_cost
  // are theirs): the bookkeeping writes none of them again, and a turn stopped after that save
  // books no spent usage on top.
  bool records_landed = false;
};

// Sums the usage of every answered model call, so that a failed or stopped turn still books
// what it spent.
class CountingDriver : public runtime::llm::LlmDriver {
 public:
  explicit CountingDriver(runtime::llm::LlmDriverPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<runtime::llm::LlmResult> complete(const runtime::llm::CompletionRequest& request) override {
    runtime::llm::LlmResult r = co_await inner_->complete(std::move(request));
    note(r);
    co_return r;
  }
  boost::asio::awaitable<runtime::llm::LlmResult> stream(const runtime::llm::CompletionRequest& request,
                                                         runtime::llm::StreamSender tx) override {
    runtime::llm::LlmResult r = co_await inner_->stream(std::move(request), std::move(tx));
    note(r);
    co_return r;
  }
  types::TokenUsage spent() const {
    std::lock_guard lock(mutex_);
    return spent_;
  }

 private:
  void note(const runtime::llm::LlmResult& r) {
    if (!r) return;
    std::lock_guard lock(mutex_);
    spent_.input_tokens += r->usage.input_tokens;
    spent_.output_tokens += r->usage.output_tokens;
    spent_.cache_creation_input_tokens += r->usage.cache_creation_input_tokens;
    spent_.cache_read_input_tokens += r->usage.cache_read_input_tokens;
  }
  runtime::llm::LlmDriverPtr inner_;
  mutable std::mutex mutex_;
  types::TokenUsage spent_;
};

// Runs `f` on the blocking pool; a pool that dropped the work throws, as a lost turn must not
// look like a finished one.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_blocking_pool(F f) {
  auto r = co_await base::run_blocking(std::move(f));
  if (!r) throw std::runtime_error(r.error().message);
  co_return std::move(*r);
}

namespace turn_phases {

// The hourly token quota of the agent that pays: a refusal leaves its two records and is
// returned.
KernelResult<void> check_hourly_quota(DuskwellKernel& k, const types::AgentId& agent, const types::AgentId& billing,
                                      const std::string& message,
                                      const std::optional<std::vector<types::ContentBlock>>& content_blocks,
                                      const std::optional<std::string>& sender_id);

// Entry steps and the session load: exit A.
KernelResult<void> begin(DuskwellKernel& k, TurnInputs& in, TurnWork& w);
// Whether the loaded session is long enough for preemptive_compaction to compact it.
bool compaction_due(DuskwellKernel& k, const TurnInputs& in, const TurnWork& w);
// Compacts a long session before the model sees it; never fails the turn.
boost::asio::awaitable<void> preemptive_compaction(DuskwellKernel& k, const TurnInputs& in, TurnWork& w);
// The agent's cost quota, then the global budget: exits B and C.
KernelResult<void> gates(DuskwellKernel& k, const TurnInputs& in, TurnWork& w);
// Working manifest, workspace backfill, skills and the tool list.
void workspace_skills_tools(DuskwellKernel& k, const TurnInputs& in, TurnWork& w);
// The expanded system prompt and the canonical-context message, into the working manifest.
void prompt_context(DuskwellKernel& k, TurnInputs& in, TurnWork& w);
// Pinned model in stable mode, else the manifest's routing.
void model_routing(DuskwellKernel& k, const TurnInputs& in, TurnWork& w);
// Efficient mode, driver (exit D), context window, link context, limits, telemetry run.
KernelResult<void> driver_and_limits(DuskwellKernel& k, const TurnInputs& in, TurnWork& w);
// Registers the turn's injection senders; the returned receivers go to the loop.
std::pair<base::ChannelReceiver<std::string>, base::ChannelReceiver<std::string>> register_injections(
    DuskwellKernel& k, const types::AgentId& agent, TurnWork& w);
// Removes only this turn's senders and abort handle.
void unregister_turn(DuskwellKernel& k, const types::AgentId& agent, const TurnWork& w);
// The loop's hook that puts the turn's host_meta on the last assistant message before its final
// save; after_success then stores nothing more for it.
std::function<void(std::vector<types::Message>&, runtime::agent_loop::AgentLoopResult)> host_meta_before_final_save(
    const types::AgentId& agent, TurnWork& w);
// The turn's records that commit with the loop's final save (for the plain and the streaming
// road alike); `w` and `in` must outlive that save, as the loop's other hooks do.
std::shared_ptr<const memory::SaveCompanion> final_save_companion(DuskwellKernel& k, const TurnInputs& in,
                                                                  TurnWork& w);
// Everything a successful turn records, in order; fills the result's cost.
void after_success(DuskwellKernel& k, const TurnRoad& road, const TurnInputs& in, TurnWork& w,
                   runtime::agent_loop::AgentLoopResult& result);
// Closes the telemetry run of a failed loop.
void after_failure(DuskwellKernel& k, const TurnInputs& in, TurnWork& w, const types::DuskwellError& error);
// A usage row for the model calls a failed or stopped loop was answered (none when nothing was
// spent), so quotas see that spend.
void book_spent_usage(DuskwellKernel& k, const types::AgentId& agent, const std::string& model,
                      const types::TokenUsage& spent);
// After a turn's result: agent state, turn statistics by outcome class and the audit entry.
void record_outcome(DuskwellKernel& k, const types::AgentId& agent, const runtime::agent_loop::AgentLoopResult& result);
// After a turn's error: the failure statistics, an audit entry with `audit_detail`, one
// supervisor count and the warning `log_text`.
void record_failure(DuskwellKernel& k, const types::AgentId& agent, const std::string& error,
                    std::string_view audit_detail, std::string_view log_text);

}  // namespace turn_phases
}  // namespace kestovan::kernel
