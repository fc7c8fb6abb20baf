// An agent's conversation sessions: compaction of a long current session, reset with a
// saved summary, clearing, listing, creating and switching sessions, and the context report.

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/kernel/turn_state.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/context/compactor.hpp"
#include "kestovan/runtime/context/session_repair.hpp"
#include "turn_internal.hpp"
#include "turn_lock.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using types::AgentId;
using types::DuskwellError;

namespace {

constexpr std::size_t kSummaryWindow = 10;
constexpr std::size_t kSlugWords = 6;
constexpr std::size_t kSlugChars = 60;
constexpr std::size_t kExchanges = 5;
constexpr std::size_t kExchangeBytes = 200;
constexpr std::uint64_t kDefaultContextWindow = 200000;

runtime::context::CompactionConfig compaction_config() { return runtime::context::CompactionConfig{}; }

std::string slug_of(std::string_view text) {
  std::string joined;
  std::size_t words = 0;
  for (auto word : base::utf8::split_whitespace(text)) {
    if (words++ == kSlugWords) break;
    if (!joined.empty()) joined += '-';
    joined += word;
  }
  const std::string lowered = base::utf8::to_lower(joined);
  std::string slug;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < lowered.size() && kept < kSlugChars;) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(lowered, pos);
    if (cp == U'-' || base::utf8::is_alphanumeric(cp)) {
      slug.append(lowered, start, pos - start);
      ++kept;
    }
  }
  return slug;
}

// The opening user texts of the session's last messages, as the reset keeps them.
void save_reset_summary(DuskwellKernel& k, const types::AgentEntry& entry, const memory::Session& session) {
  const auto& messages = session.messages;
  const std::size_t from = messages.size() > kSummaryWindow ? messages.size() - kSummaryWindow : 0;
  std::vector<std::string_view> texts;
  for (std::size_t i = from; i < messages.size(); ++i)
    if (messages[i].role == types::Role::User)
      if (const std::string* t = messages[i].content.text()) texts.emplace_back(*t);
  if (texts.empty()) return;
  const std::string slug = slug_of(texts.front());
  std::string exchanges;
  for (std::size_t i = 0; i < texts.size() && i < kExchanges; ++i) {
    if (i) exchanges += '\n';
    exchanges += fmt::format("{}. {}", i + 1, base::utf8::truncate(texts[i], kExchangeBytes));
  }
  const std::string date = product_telemetry_jsonl::utc_day_label();
  const std::string summary = fmt::format("Session on {}: {}\n\nKey exchanges:\n{}", date, slug, exchanges);
  const std::string key = fmt::format("session_{}_{}", date, slug);
  (void)k.memory()->structured().set(entry.id, key, nlohmann::json(summary));
  if (entry.manifest.workspace) {
    std::ofstream out(std::filesystem::path(*entry.manifest.workspace) / "memory" / fmt::format("{}-{}.md", date, slug),
                      std::ios::binary | std::ios::trunc);
    out << summary;
  }
  kernel_log()->debug("Saved session summary to memory before reset agent_id={} key={}", entry.id, key);
}

}  // namespace

// ---- compaction ----------------------------------------------------------------------------

asio::awaitable<KernelResult<std::string>> DuskwellKernel::compact_agent_session(AgentId agent_id) {
  std::shared_ptr<TurnLock> lock = turn_state_->agent_turn_locks.upsert(agent_id, [&](std::shared_ptr<TurnLock>& slot) {
    if (!slot) slot = std::make_shared<TurnLock>();
    return slot;
  });
  TurnLock::Guard held = co_await TurnLock::lock(lock);
  auto report = co_await compact_agent_session_held(agent_id);
  co_return report;
}

asio::awaitable<KernelResult<std::string>> DuskwellKernel::compact_agent_session_held(AgentId agent_id) {
  using R = KernelResult<std::string>;
  auto entry = registry_.get(agent_id);
  if (!entry) co_return R(std::unexpected(DuskwellError::AgentNotFound(agent_id.to_string())));
  auto loaded = memory_->sessions().get_session(entry->session_id);
  if (!loaded) co_return R(std::unexpected(loaded.error()));
  memory::Session session = *loaded ? std::move(**loaded) : memory::Session::new_chat(entry->session_id, agent_id);
  const auto config = compaction_config();
  if (session.messages.size() <= config.compaction_threshold)
    co_return fmt::format("No compaction needed ({} messages, threshold {})", session.messages.size(),
                          config.compaction_threshold);

  auto driver = resolve_driver(entry->manifest);
  if (!driver) co_return R(std::unexpected(driver.error()));
  std::string model = entry->manifest.model.model;
  runtime::llm::LlmDriverPtr summariser = *driver;
  auto result = co_await runtime::context::compact_session(summariser, std::move(model), session, config);

  if (auto stored = memory_->sessions().store_llm_summary(agent_id, result.summary, result.kept_messages); !stored)
    co_return R(std::unexpected(stored.error()));
  auto [repaired, stats] = runtime::context::validate_and_repair_with_stats(result.kept_messages);
  session.messages = std::move(repaired);
  if (auto saved = memory_->sessions().save_session(session); !saved) co_return R(std::unexpected(saved.error()));

  std::string report = fmt::format("Compacted {} messages into summary ({} chars), kept {} recent messages.",
                                   result.compacted_count, result.summary.size(), session.messages.size());
  const std::size_t changes = stats.orphaned_results_removed + stats.synthetic_results_inserted +
                              stats.messages_merged + stats.duplicates_removed;
  if (changes != 0)
    report += fmt::format(" Post-audit: repaired ({} orphaned removed, {} synthetic inserted, {} merged, {} deduped).",
                          stats.orphaned_results_removed, stats.synthetic_results_inserted, stats.messages_merged,
                          stats.duplicates_removed);
  else
    report += " Post-audit: clean.";
  co_return report;
}

asio::awaitable<KernelResult<std::string>> KernelTurn::compact_agent_session(DuskwellKernel& k, AgentId agent_id) {
  auto report = co_await k.compact_agent_session_held(agent_id);
  co_return report;
}

// ---- lifecycle -----------------------------------------------------------------------------

namespace {

// Points the agent at the session and saves the agent's row, so a reopened database
// still names the session the agent is in.
KernelResult<void> make_current(DuskwellKernel& k, const AgentId& agent_id, const types::SessionId& session) {
  if (auto updated = k.registry().update_session_id(agent_id, session); !updated) return updated;
  if (auto entry = k.registry().get(agent_id))
    if (auto saved = k.memory()->structured().save_agent(*entry); !saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace

KernelResult<void> DuskwellKernel::reset_session(const AgentId& agent_id) {
  auto entry = registry_.get(agent_id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(agent_id.to_string()));
  auto loaded = memory_->sessions().get_session(entry->session_id);
  if (loaded && *loaded) {
    const memory::Session& old = **loaded;
    if (old.messages.size() >= 2) save_reset_summary(*this, *entry, old);
    if (old.infer_control_plane) services_.inference_teardown->teardown_best_effort({*old.infer_control_plane});
  }
  (void)memory_->sessions().delete_session(entry->session_id);
  auto fresh = memory_->sessions().create_session(agent_id);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto current = make_current(*this, agent_id, fresh->id); !current) return current;
  // The hourly usage window is kept: a reset must not wipe the tokens the quota counts.
  kernel_log()->info("Session reset (summary saved to memory) agent_id={}", agent_id);
  return {};
}

KernelResult<void> DuskwellKernel::clear_agent_history(const AgentId& agent_id) {
  auto entry = registry_.get(agent_id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(agent_id.to_string()));
  auto planes = memory_->sessions().collect_infer_control_planes_for_agent(agent_id);
  services_.inference_teardown->teardown_best_effort(planes ? std::move(*planes)
                                                            : std::vector<memory::PersistedInferControlPlane>());
  (void)memory_->sessions().delete_agent_sessions(agent_id);
  (void)memory_->sessions().delete_canonical_session(agent_id);
  auto fresh = memory_->sessions().create_session(agent_id);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto current = make_current(*this, agent_id, fresh->id); !current) return current;
  kernel_log()->info("All agent history cleared agent_id={}", agent_id);
  return {};
}

KernelResult<std::vector<nlohmann::json>> DuskwellKernel::list_agent_sessions(const AgentId& agent_id) {
  auto entry = registry_.get(agent_id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(agent_id.to_string()));
  auto listed = memory_->sessions().list_agent_sessions(agent_id);
  if (!listed) return std::unexpected(listed.error());
  const std::string current = entry->session_id.to_string();
  for (auto& item : *listed)
    if (item.is_object()) {
      const auto it = item.find("session_id");
      item["active"] = it != item.end() && it->is_string() && it->get<std::string>() == current;
    }
  return std::move(*listed);
}

KernelResult<nlohmann::json> DuskwellKernel::create_agent_session(const AgentId& agent_id,
                                                                  std::optional<std::string> label) {
  auto entry = registry_.get(agent_id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(agent_id.to_string()));
  auto created = memory_->sessions().create_session_with_label(agent_id, label);
  if (!created) return std::unexpected(created.error());
  if (auto current = make_current(*this, agent_id, created->id); !current) return std::unexpected(current.error());
  kernel_log()->info("Created new session agent_id={} label={}", agent_id, label.value_or(""));
  return nlohmann::json{{"session_id", created->id.to_string()},
                        {"label", created->label ? nlohmann::json(*created->label) : nlohmann::json(nullptr)}};
}

KernelResult<void> DuskwellKernel::switch_agent_session(const AgentId& agent_id, const types::SessionId& session_id) {
  auto entry = registry_.get(agent_id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(agent_id.to_string()));
  auto loaded = memory_->sessions().get_session(session_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(DuskwellError::Internal("Session not found"));
  if ((*loaded)->agent_id != agent_id)
    return std::unexpected(DuskwellError::Internal("Session belongs to a different agent"));
  if (auto current = make_current(*this, agent_id, session_id); !current) return current;
  kernel_log()->info("Switched session agent_id={} session_id={}", agent_id, session_id);
  return {};
}

KernelResult<runtime::context::ContextReport> DuskwellKernel::context_report(const AgentId& agent_id) {
  auto entry = registry_.get(agent_id);
  if (!entry) return std::unexpected(DuskwellError::AgentNotFound(agent_id.to_string()));
  auto loaded = memory_->sessions().get_session(entry->session_id);
  if (!loaded) return std::unexpected(loaded.error());
  const memory::Session session =
      *loaded ? std::move(**loaded) : memory::Session::new_chat(entry->session_id, agent_id);
  std::vector<types::ToolDefinition> tools;
  {
    std::shared_lock lock(skills_mutex_);
    tools = available_tools_with_registry(agent_id, skill_registry_.get());
  }
  const std::uint64_t window = session.context_window_tokens ? session.context_window_tokens : kDefaultContextWindow;
  return runtime::context::generate_context_report(session.messages, entry->manifest.model.system_prompt, &tools,
                                                   window);
}

}  // namespace kestovan::kernel
