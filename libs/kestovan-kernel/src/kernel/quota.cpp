// Which agent pays for a turn, the two traces a refused turn leaves (a ledger row and a
// telemetry run), and the rough cost figure of an agent's current session.

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

using types::AgentId;
using types::DuskwellError;

namespace {

constexpr std::size_t kQuotaDetailBytes = 2000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t block_bytes(const types::ContentBlock& block) {
  using A = types::ContentBlockAlternatives;
  return std::visit(
      [](const auto& b) -> std::uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, A::Text>)
          return b.text.size();
        else if constexpr (std::is_same_v<B, A::Image>)
          return std::min<std::uint64_t>(b.data.size(), 400000);
        else if constexpr (std::is_same_v<B, A::ToolUse>) {
          std::uint64_t input = 0;
          try {
            input = std::min<std::uint64_t>(b.input.dump().size(), 50000);
          } catch (const nlohmann::json::exception&) {
          }
          return saturating_add(b.name.size(), input);
        } else if constexpr (std::is_same_v<B, A::ToolResult>)
          return std::min<std::uint64_t>(b.content.size(), 100000);
        else if constexpr (std::is_same_v<B, A::Thinking>)
          return b.thinking.size();
        else
          return 64;
      },
      block.value);
}

}  // namespace

double turn_cost_estimate(const DuskwellKernel& k, std::string_view model, std::uint64_t input_tokens,
                          std::uint64_t output_tokens) {
  if (is_marginal_free_model_id(model)) return 0.0;
  return k.with_model_catalog([&](const runtime::llm::ModelCatalog& catalog) {
    return list_price_cost_usd(catalog.find_model(model), input_tokens, output_tokens);
  });
}

std::string_view DuskwellKernel::map_quota_block_reason(std::string_view refusal) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"Token limit exceeded", "hourly_llm_tokens"},   {"hourly cost quota", "hourly_cost_usd"},
      {"daily cost quota", "daily_cost_usd"},          {"monthly cost quota", "monthly_cost_usd"},
      {"Global hourly budget", "global_hourly_usd"},   {"Global daily budget", "global_daily_usd"},
      {"Global monthly budget", "global_monthly_usd"},
  };
  for (const auto& [marker, code] : kReasons)
    if (refusal.find(marker) != std::string_view::npos) return code;
  return "quota_unknown";
}

// Climbs while the agent inherits its parent's quota; an id seen before ends the walk, so a
// cycle of inheriting parents cannot loop forever.
AgentId DuskwellKernel::llm_quota_billing_agent(const AgentId& agent) const {
  // Each step reads only the parent link and the flag, not a copy of the whole entry; the seen
  // set is made only once the walk climbs.
  auto inherited_from = [this](const AgentId& id) {
    std::optional<AgentId> parent;
    registry_.visit(id, [&](const types::AgentEntry& entry) {
      if (!entry.parent) return;
      auto flag = entry.manifest.metadata.find("inherit_parent_quota");
      if (flag != entry.manifest.metadata.end() && flag->second.is_boolean() && flag->second.get<bool>())
        parent = *entry.parent;
    });
    return parent;
  };
  AgentId current = agent;
  std::optional<std::set<AgentId>> seen;
  for (;;) {
    std::optional<AgentId> parent = inherited_from(current);
    if (!parent) return current;
    if (!seen) seen.emplace(std::set<AgentId>{current});
    if (!seen->insert(*parent).second) return current;
    current = *parent;
  }
}

std::uint64_t DuskwellKernel::rough_quota_block_tokens_from_incoming(std::size_t message_bytes,
                                                                     const std::vector<types::ContentBlock>* blocks) {
  std::uint64_t sum = message_bytes;
  if (blocks)
    for (const auto& block : *blocks) sum = saturating_add(sum, block_bytes(block));
  return sum / 4 + 200;
}

void DuskwellKernel::record_quota_block_best_effort(const AgentId& agent, std::string_view reason,
                                                    std::optional<std::string> model, std::uint64_t est_input_tokens,
                                                    std::uint64_t est_output_tokens) const {
  const std::string model_id = model.value_or("unknown");
  std::shared_lock lock(catalog_mutex_);
  const double cost = is_marginal_free_model_id(model_id) ? 0.0
                                                          : list_price_cost_usd(model_catalog_->find_model(model_id),
                                                                                est_input_tokens, est_output_tokens);
  (void)metering_->store()->record_quota_block({agent, std::string(reason), est_input_tokens, est_output_tokens, cost});
}

void DuskwellKernel::record_duskwell_quota_exceeded_best_effort(const AgentId& billing_agent,
                                                                const DuskwellError& error, std::size_t message_bytes,
                                                                const std::vector<types::ContentBlock>* blocks) const {
  if (error.kind() != DuskwellError::Kind::QuotaExceeded) return;
  const std::string_view reason = map_quota_block_reason(error.detail());
  const std::uint64_t estimate = rough_quota_block_tokens_from_incoming(message_bytes, blocks);
  std::optional<std::string> model;
  if (auto entry = registry_.get(billing_agent)) model = entry->manifest.model.model;
  record_quota_block_best_effort(billing_agent, reason, std::move(model), estimate, 512);
}

void DuskwellKernel::record_conversation_quota_block_best_effort(const AgentId& agent, const types::SessionId& session,
                                                                 const std::string& agent_name,
                                                                 const std::string& message,
                                                                 const std::optional<std::string>& channel_hint,
                                                                 std::string_view source, const std::string& detail) {
  auto run = begin_conversation_telemetry_turn(agent, session, agent_name, message, channel_hint);
  if (!run) return;
  run->event("quota_block", nlohmann::json{{"source", std::string(source)},
                                           {"detail", std::string(base::utf8::truncate(detail, kQuotaDetailBytes))}});
  run->finish_err(detail);
  turn_state_->conversation_telemetry_turns.erase_if(agent, [&](const auto& open) { return open == run; });
}

KernelResult<DuskwellKernel::SessionUsage> DuskwellKernel::session_usage_cost(const AgentId& agent) const {
  auto entry = registry_.get(agent);
  if (!entry) return std::unexpected(KernelError(DuskwellError::AgentNotFound(agent.to_string())));
  auto session = memory_->sessions().get_session(entry->session_id);
  if (!session) return std::unexpected(KernelError(session.error()));
  SessionUsage usage;
  if (*session)
    for (const auto& m : (*session)->messages) {
      const std::uint64_t tokens = m.content.text_content().size() / 4;
      (m.role == types::Role::Assistant ? usage.output_tokens : usage.input_tokens) += tokens;
    }
  usage.cost_usd = turn_cost_estimate(*this, entry->manifest.model.model, usage.input_tokens, usage.output_tokens);
  return usage;
}

}  // namespace kestovan::kernel
