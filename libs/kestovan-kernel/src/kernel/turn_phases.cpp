// The phases of an LLM turn (see turn_phases.hpp). Each phase either continues the turn or
// ends it with the error of its step; side work is best effort and logged where it says so.

#include "turn_phases.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/identity_files.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/kernel/mission_remediation.hpp"
#include "kestovan/kernel/orchestration_trace.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"
#include "kestovan/kernel/skill_prompt.hpp"
#include "kestovan/kernel/turn_host_meta.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/audit/compose_telemetry.hpp"
#include "kestovan/runtime/context/prompt_builder.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/llm/routing.hpp"
#include "kestovan/runtime/mcp/mcp_plix_session.hpp"
#include "kestovan/runtime/tools/workspace_context.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"
#include "kestovan/runtime/web/link_understanding.hpp"
#include "kestovan/types/tool_profile.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel::turn_phases {

namespace fs = std::filesystem;
using nlohmann::json;
using runtime::agent_loop::AgentLoopResult;
using types::AgentId;
using types::DuskwellError;
using types::ToolDefinition;

namespace {

constexpr std::size_t kTraceInputBytes = 500;
constexpr std::size_t kUserNameChars = 64;
const types::AgentId kSharedMemoryAgent = *types::AgentId::from_str("00000000-0000-0000-0000-000000000001");

constexpr std::string_view kOrchestrationTools[] = {"agent_send",      "agent_spawn",      "agent_delegate",
                                                    "agent_supervise", "agent_coordinate", "agent_map_reduce"};

// The streaming road's log texts name their road.
std::string_view road_tag(const TurnRoad& road) { return road.streaming ? " (streaming)" : ""; }

std::string_view state_name(types::AgentState s) {
  switch (s) {
    case types::AgentState::Created:
      return "Created";
    case types::AgentState::Running:
      return "Running";
    case types::AgentState::Suspended:
      return "Suspended";
    case types::AgentState::Terminated:
      return "Terminated";
    case types::AgentState::Crashed:
      return "Crashed";
  }
  return "Running";
}

// Bytes of the configured prompt and every message (plus 16 each), divided by 4.
std::uint64_t session_token_estimate(const types::AgentEntry& entry, const memory::Session& session) {
  std::uint64_t bytes = entry.manifest.model.system_prompt.size();
  for (const auto& m : session.messages) bytes += m.content.text_length() + 16;
  return bytes / 4;
}

// One plain folder name: not empty, ".", "..", and no separator or NUL.
bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool voice_turn_excluded(std::string_view name) {
  return name == "web_search" || name == "shell_exec" || name == "channel_send" || name == "channel_stream" ||
         name.starts_with("mcp_plix_") || name.starts_with("mcp_google_workspace_mcp_");
}

// One line, no control characters, at most 64 characters: any agent can write the name.
std::string safe_user_name(std::string_view raw) {
  std::string out;
  std::size_t pos = 0, chars = 0;
  while (pos < raw.size() && chars < kUserNameChars) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(raw, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) continue;
    out.append(raw.substr(start, pos - start));
    ++chars;
  }
  return out;
}

// "Thursday, March 05, 2026 (2026-03-05 14:07 +01:00)", the offset numeric.
std::string local_date_line() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[96];
  const std::size_t n = std::strftime(buf, sizeof buf, "%A, %B %d, %Y (%Y-%m-%d %H:%M ", &tm);
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::string zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  if (off % 60) zone += fmt::format(":{:02}", off % 60);
  return std::string(buf, n) + zone + ")";
}

}  // namespace

KernelResult<void> begin(DuskwellKernel& k, TurnInputs& in, TurnWork& w) {
  TurnState& ts = k.turn_state();
  w.sender_id = in.sender_id;
  if (!in.orchestration_ctx)
    if (auto pending = ts.pending_orchestration_ctx.get(in.agent_id); pending) {
      ts.pending_orchestration_ctx.erase(in.agent_id);
      in.orchestration_ctx = std::move(pending);
    }
  w.trace_ctx = in.orchestration_ctx;
  w.billing_agent_id = k.llm_quota_billing_agent(in.agent_id);
  auto billing_quota = k.registry().resources(w.billing_agent_id);
  w.billing_quota = billing_quota ? std::move(*billing_quota) : in.entry.manifest.resources;

  if (w.trace_ctx && w.trace_ctx->depth == 0 && w.trace_ctx->orchestrator_id == in.agent_id) {
    bool fresh = false;
    {
      std::lock_guard lock(ts.started_traces_mutex);
      fresh = ts.started_traces.insert(w.trace_ctx->trace_id).second;
    }
    if (fresh) {
      w.trace_started_here = true;
      std::string pattern = "\"ad_hoc\"";
      try {
        pattern = base::to_json(w.trace_ctx->pattern);
      } catch (const std::exception&) {
      }
      types::OrchestrationTraceEvent start;
      start.trace_id = w.trace_ctx->trace_id;
      start.orchestrator_id = w.trace_ctx->orchestrator_id;
      start.agent_id = in.agent_id;
      start.timestamp = base::Timestamp::now();
      start.event_type = types::TraceEventTypeAlternatives::OrchestrationStart{
          pattern, std::string(base::utf8::truncate(in.message, kTraceInputBytes))};
      k.orchestration_traces().push(std::move(start));
    }
  }

  auto stored = k.memory()->sessions().get_session(in.entry.session_id);
  if (!stored) return std::unexpected(KernelError(stored.error()));
  w.session = *stored ? std::move(**stored) : memory::Session::new_chat(in.entry.session_id, in.agent_id);
  return {};
}

namespace {

struct CompactionCheck {
  std::uint64_t estimate = 0;
  std::optional<std::uint64_t> headroom;
  std::size_t count = 0;
  bool headroom_rule = false;
  bool due = false;
};

CompactionCheck check_compaction(DuskwellKernel& k, const TurnInputs& in, const TurnWork& w) {
  CompactionCheck c;
  c.estimate = session_token_estimate(in.entry, w.session);
  // The streaming road measures the headroom of the agent that pays.
  c.headroom = k.scheduler().token_headroom(in.road.streaming ? w.billing_agent_id : in.agent_id);
  c.count = w.session.messages.size();
  c.headroom_rule =
      c.headroom && c.estimate > static_cast<std::uint64_t>(static_cast<double>(*c.headroom) * 0.8) && c.count >= 5;
  c.due = c.count > 30 || c.estimate > 140000 || c.headroom_rule;
  return c;
}

}  // namespace

bool compaction_due(DuskwellKernel& k, const TurnInputs& in, const TurnWork& w) {
  return check_compaction(k, in, w).due;
}

boost::asio::awaitable<void> preemptive_compaction(DuskwellKernel& k, const TurnInputs& in, TurnWork& w) {
  const bool streaming = in.road.streaming;
  const auto [estimate, headroom, count, headroom_rule, due] = check_compaction(k, in, w);
  if (!due) co_return;
  auto log = kernel_log();
  if (streaming) {
    if (count <= 30 && estimate > 140000)
      log->info(
          "Token-based compaction triggered (messages below threshold but tokens above) agent_id={} "
          "estimated_tokens={} messages={}",
          in.agent_id, estimate, count);
    if (headroom_rule)
      log->info(
          "Quota-headroom compaction triggered (session would consume >80% of remaining quota) agent_id={} "
          "estimated_tokens={} quota_headroom={}",
          in.agent_id, estimate, *headroom);
    log->info("Auto-compacting session agent_id={} messages={}", in.agent_id, count);
  } else {
    log->info("Pre-emptive compaction before LLM call agent_id={} messages={} estimated_tokens={}", in.agent_id, count,
              estimate);
  }
  KernelResult<std::string> outcome = co_await KernelTurn::compact_agent_session(k, in.agent_id);
  if (!outcome) {
    log->warn("{}: {} agent_id={}", streaming ? "Auto-compaction failed" : "Pre-emptive compaction failed",
              outcome.error().to_string(), in.agent_id);
    co_return;
  }
  log->info("{} agent_id={}", *outcome, in.agent_id);
  if (auto again = k.memory()->sessions().get_session(w.session.id); again && *again) w.session = std::move(**again);
}

KernelResult<void> gates(DuskwellKernel& k, const TurnInputs& in, TurnWork& w) {
  auto blocked = [&](const KernelError& error, std::string_view source) -> KernelResult<void> {
    const DuskwellError* d = error.duskwell();
    if (!d || d->kind() != DuskwellError::Kind::QuotaExceeded) return std::unexpected(error);
    const std::vector<types::ContentBlock>* blocks = in.content_blocks ? &*in.content_blocks : nullptr;
    std::uint64_t estimate = DuskwellKernel::rough_quota_block_tokens_from_incoming(in.message.size(), blocks);
    const std::uint64_t session_estimate = session_token_estimate(in.entry, w.session);
    estimate = session_estimate > UINT64_MAX - estimate ? UINT64_MAX : estimate + session_estimate;
    k.record_quota_block_best_effort(w.billing_agent_id, DuskwellKernel::map_quota_block_reason(d->detail()),
                                     in.entry.manifest.model.model, estimate, 512);
    k.record_conversation_quota_block_best_effort(in.agent_id, w.session.id, in.entry.name, in.message, w.sender_id,
                                                  source, d->detail());
    return std::unexpected(error);
  };
  if (auto quota = k.metering()->check_quota(w.billing_agent_id, w.billing_quota); !quota)
    return blocked(quota.error(), "metering.check_quota");
  if (auto budget = k.metering()->check_global_budget(KernelTurn::config(k).budget); !budget)
    return blocked(budget.error(), "metering.check_global_budget");
  w.messages_before = w.session.messages.size();
  return {};
}

void workspace_skills_tools(DuskwellKernel& k, const TurnInputs& in, TurnWork& w) {
  auto log = kernel_log();
  w.manifest = in.entry.manifest;
  if (!w.manifest.workspace) {
    if (!plain_component(w.manifest.name)) {
      log->warn("Failed to backfill workspace{}: {} agent_id={}", road_tag(in.road),
                fmt::format("agent name '{}' is not a single folder name", base::utf8::escape_invalid(w.manifest.name)),
                in.agent_id);
    } else {
      const fs::path dir = KernelTurn::config(k).effective_workspaces_dir() / w.manifest.name;
      if (auto made = ensure_workspace(dir); made) {
        w.manifest.workspace = dir.string();
        (void)k.registry().update_workspace(in.agent_id, w.manifest.workspace);
      } else {
        log->warn("Failed to backfill workspace{}: {} agent_id={}", road_tag(in.road), made.error().to_string(),
                  in.agent_id);
      }
    }
  }
  if (in.workflow_overrides && in.workflow_overrides->max_tokens && *in.workflow_overrides->max_tokens <= UINT32_MAX)
    w.manifest.model.max_tokens = static_cast<std::uint32_t>(*in.workflow_overrides->max_tokens);

  {
    std::shared_lock lock(KernelTurn::skills_mutex(k));
    w.skill_snapshot = KernelTurn::skills(k).snapshot();
  }
  if (w.manifest.workspace) {
    const fs::path skills_dir = fs::path(*w.manifest.workspace) / "skills";
    // One stat serves both the look for the folder and the loader's check of its stamp.
    struct stat seen{};
    if (::stat(skills_dir.c_str(), &seen) == 0)
      if (auto loaded = w.skill_snapshot.load_workspace_skills(skills_dir, SkillOrigin::Workspace, &seen); !loaded)
        log->warn("Failed to load workspace skills{}: {} agent_id={}", road_tag(in.road), loaded.error(), in.agent_id);
    // Skills of the projects around the workspace; a refusal is no failure of the turn. Each
    // loaded name is remembered in the agent's graph memory, best effort.
    const fs::path workspace(*w.manifest.workspace);
    const fs::path& home = KernelTurn::config(k).home_dir;
    if (auto local = w.skill_snapshot.load_project_local_skills(workspace, home))
      for (const auto& name : local->second)
        (void)mission_remediation::record_project_local_skill_load(in.agent_id.to_string(), name, workspace, home);
  }

  w.tools = k.turn_tool_list(in.agent_id, in.entry.mode, &w.skill_snapshot);
  // A workflow step or a voice turn narrows the list for this turn only: a copy of its own.
  const bool narrowed = in.workflow_overrides || (in.turn_constraints && in.turn_constraints->stt_voice_turn);
  if (narrowed) {
    std::vector<ToolDefinition> tools = w.tools.vec();
    if (const auto& wo = in.workflow_overrides) {
      if (wo->tool_allowlist && !wo->tool_allowlist->empty())
        std::erase_if(tools, [&](const ToolDefinition& d) {
          return std::find(wo->tool_allowlist->begin(), wo->tool_allowlist->end(), d.name) ==
                 wo->tool_allowlist->end();
        });
      if (!wo->allow_subagents)
        std::erase_if(tools, [](const ToolDefinition& d) {
          return std::find(std::begin(kOrchestrationTools), std::end(kOrchestrationTools), d.name) !=
                 std::end(kOrchestrationTools);
        });
    }
    if (in.turn_constraints && in.turn_constraints->stt_voice_turn)
      std::erase_if(tools, [](const ToolDefinition& d) { return voice_turn_excluded(d.name); });
    w.tools = std::move(tools);
  }
  if (log->should_log(spdlog::level::info)) {
    std::vector<std::string_view> names;
    names.reserve(w.tools.size());
    for (const auto& d : w.tools) names.push_back(d.name);
    log->info("Tools selected for LLM request agent={} agent_id={} tool_count={} tool_names=[{}]", in.entry.name,
              in.agent_id, w.tools.size(), fmt::join(names, ", "));
  }
}

void prompt_context(DuskwellKernel& k, TurnInputs& in, TurnWork& w) {
  const types::AgentManifest& m = w.manifest;
  runtime::context::PromptContext ctx;
  const bool mcp_empty = k.mcp_tools().empty();
  if (auto stored = k.memory()->structured().get(kSharedMemoryAgent, "user_name");
      stored && *stored && (*stored)->is_string())
    ctx.user_name = safe_user_name((*stored)->get<std::string>());
  k.registry().for_each([&](const types::AgentEntry& e) {
    ctx.peer_agents.push_back({e.name, std::string(state_name(e.state)), e.manifest.model.model});
  });
  ctx.agent_name = m.name;
  ctx.agent_description = m.description;
  ctx.base_system_prompt = m.model.system_prompt;
  for (const auto& d : w.tools) ctx.granted_tools.push_back(d.name);
  // Only an agent granted PLIX MCP tools gets the PLIX section these texts go into; no other
  // turn looks for them.
  if (std::any_of(ctx.granted_tools.begin(), ctx.granted_tools.end(),
                  [](const std::string& n) { return n.starts_with("mcp_plix_"); })) {
    const std::string agent = in.agent_id.to_string();
    auto extras = runtime::mcp::mcp_plix_session::resolve_plix_mcp_prompt_extras(w.session.id, agent);
    ctx.plix_mcp_extras = {std::move(extras.capabilities_digest), std::move(extras.recommended_next_echo),
                           std::move(extras.contract_alignment_note), std::move(extras.wizard_hint)};
  }
  ctx.skill_summary = build_skill_summary_from(w.skill_snapshot, m.skills);
  // The prompt keeps the head of the skills' texts (tens of kilobytes with the bundled skills);
  // a few characters past its cap, so the cut comes out as from the whole text.
  ctx.skill_prompt_context =
      collect_prompt_context_head_from(w.skill_snapshot, m.skills, runtime::context::kSkillPromptContextChars + 8);
  if (!mcp_empty) ctx.mcp_summary = k.build_mcp_summary(m.mcp_servers);
  if (m.workspace) ctx.workspace_path = *m.workspace;
  ctx.plix_library_root = (KernelTurn::config(k).home_dir / "plix-library").string();
  if (m.exec_policy) ctx.shell_path_guard = m.exec_policy->shell_path_guard;
  std::optional<fs::path> ws;
  if (m.workspace) ws = fs::path(*m.workspace);
  // Resolved once for this turn's identity files rather than once per file, and kept between
  // turns while the folder stays where it was.
  fs::path ws_root;
  if (ws) {
    std::error_code ec;
    ws_root = runtime::tools::canonical_dir(*ws, ec);
    if (ec) ws_root.clear();
  }
  if (ws) {
    ctx.soul_md = read_identity_file(*ws, ws_root, "SOUL.md");
    ctx.user_md = read_identity_file(*ws, ws_root, "USER.md");
    ctx.memory_md = read_identity_file(*ws, ws_root, "MEMORY.md");
  }
  // The prompt carries only the summary; the recent messages are not read for it.
  if (auto summary = k.memory()->sessions().canonical_summary(in.agent_id); summary)
    ctx.canonical_context = std::move(*summary);
  auto flag = m.metadata.find("is_subagent");
  ctx.is_subagent = flag != m.metadata.end() && flag->second.is_boolean() && flag->second.get<bool>();
  if (ws) {
    ctx.agents_md = read_identity_file(*ws, ws_root, "AGENTS.md");
    ctx.bootstrap_md = read_identity_file(*ws, ws_root, "BOOTSTRAP.md");
    // Just read, from the folder resolved above.
    ctx.workspace_context = (ws->empty() ? runtime::tools::WorkspaceContext::detect(*ws)
                                         : runtime::tools::WorkspaceContext::detect(*ws, ws_root))
                                .context_section();
    ctx.identity_md = read_identity_file(*ws, ws_root, "IDENTITY.md");
  }
  ctx.is_autonomous = m.autonomous.has_value();
  if (ctx.is_autonomous && ws) ctx.heartbeat_md = read_identity_file(*ws, ws_root, "HEARTBEAT.md");
  ctx.current_date = local_date_line();
  ctx.sender_id = std::move(in.sender_id);
  ctx.sender_name = std::move(in.sender_name);

  w.manifest.model.system_prompt = runtime::context::build_system_prompt(ctx);
  w.manifest.metadata["kernel_expanded_system_prompt_v1"] = true;
  w.manifest.metadata["canonical_context_msg"] = runtime::context::build_canonical_context_message(ctx);
}

void model_routing(DuskwellKernel& k, const TurnInputs& in, TurnWork& w) {
  auto log = kernel_log();
  types::AgentManifest& m = w.manifest;
  if (KernelTurn::config(k).mode == types::KernelMode::Stable) {
    if (!m.pinned_model) return;
    log->info("Stable mode: using pinned model agent={} pinned_model={}", m.name, *m.pinned_model);
    m.model.model = *m.pinned_model;
    return;
  }
  if (!m.routing) return;
  runtime::llm::ModelRouter router(*m.routing);
  k.with_model_catalog([&](const runtime::llm::ModelCatalog& c) {
    router.resolve_aliases(c);
    return 0;
  });
  runtime::llm::CompletionRequest scoring;
  scoring.model = runtime::agent_loop::strip_provider_prefix(m.model.model, m.model.provider);
  scoring.messages.push_back(types::Message::user(in.message));
  scoring.tools = w.tools;
  scoring.system = m.model.system_prompt;
  scoring.max_tokens = m.model.max_tokens;
  scoring.temperature = m.model.temperature;
  auto [complexity, routed] = router.select_model(scoring);
  log->info("Model routing applied agent={} complexity={} routed_model={}", m.name, runtime::llm::to_string(complexity),
            routed);
  m.model.model = routed;
  k.with_model_catalog([&](const runtime::llm::ModelCatalog& c) {
    if (const auto* entry = c.find_model(routed); entry && entry->provider != m.model.provider) {
      log->info("Model routing changed provider old={} new={}", m.model.provider, entry->provider);
      m.model.provider = entry->provider;
    }
    return 0;
  });
  product_telemetry_jsonl::append_jsonl(
      KernelTurn::config(k).home_dir, "routing_outcomes.jsonl",
      json{{"provider_kind", std::string(product_telemetry_jsonl::provider_kind_band(m.model.provider))},
           {"task_complexity", std::string(runtime::llm::to_string(complexity))}});
}

KernelResult<void> driver_and_limits(DuskwellKernel& k, const TurnInputs& in, TurnWork& w) {
  k.apply_efficient_mode_and_adaptive_eco(w.manifest, in.message, in.orchestration_ctx,
                                          in.road.streaming ? w.billing_agent_id : in.agent_id);
  auto driver = k.resolve_driver(w.manifest);
  if (!driver) return std::unexpected(driver.error());
  w.driver = std::move(*driver);
  k.with_model_catalog([&](const runtime::llm::ModelCatalog& c) {
    if (const auto* entry = c.find_model(w.manifest.model.model)) {
      w.context_window = entry->context_window;
      w.model_tier = entry->tier;
    }
    return 0;
  });
  w.loop_message = in.message;
  if (auto links = runtime::web::build_link_context(in.message, KernelTurn::config(k).links)) w.loop_message += *links;
  auto global = k.live_runtime_limits();
  w.limits = types::EffectiveRuntimeLimits::from_global_and_manifest(*global, w.manifest);
  if (in.workflow_overrides && in.workflow_overrides->max_iterations != 0) {
    w.limits.max_iterations = in.workflow_overrides->max_iterations;
    w.limits.clamp_merged(k.live_runtime_limits()->allow_unbounded_agent_loop);
  }
  w.telemetry_turn =
      k.begin_conversation_telemetry_turn(in.agent_id, w.session.id, in.entry.name, w.loop_message, w.sender_id);
  return {};
}

std::pair<base::ChannelReceiver<std::string>, base::ChannelReceiver<std::string>> register_injections(
    DuskwellKernel& k, const AgentId& agent, TurnWork& w) {
  TurnState& ts = k.turn_state();
  w.turn_token = ts.next_turn_token();
  auto [btw_tx, btw_rx] = base::make_channel<std::string>(runtime::agent_loop::kBtwChannelCapacity);
  auto [redirect_tx, redirect_rx] = base::make_channel<std::string>(runtime::agent_loop::kRedirectChannelCapacity);
  ts.btw_senders.insert_or_assign(agent, {w.turn_token, std::move(btw_tx)});
  ts.redirect_senders.insert_or_assign(agent, {w.turn_token, std::move(redirect_tx)});
  return {std::move(btw_rx), std::move(redirect_rx)};
}

void unregister_turn(DuskwellKernel& k, const AgentId& agent, const TurnWork& w) {
  TurnState& ts = k.turn_state();
  auto mine = [&](const auto& owned) { return owned.turn == w.turn_token; };
  ts.btw_senders.erase_if(agent, mine);
  ts.redirect_senders.erase_if(agent, mine);
  ts.turn_abort_handles.erase_if(agent, mine);
}

void after_failure(DuskwellKernel& k, const TurnInputs& in, TurnWork& w, const DuskwellError& error) {
  if (w.telemetry_turn) w.telemetry_turn->finish_err(error.to_string());
  const auto run = w.telemetry_turn;
  k.turn_state().conversation_telemetry_turns.erase_if(in.agent_id, [&](const auto& open) { return open == run; });
}

// The composed-prompt figures the loop left for the agent (taken, so read once a turn), else
// estimates of the message.
std::pair<std::uint64_t, std::uint64_t> turn_token_estimates(const AgentId& agent, const TurnWork& w,
                                                             const AgentLoopResult& result) {
  std::uint64_t original = w.loop_message.size() / 4 + 1;
  std::uint64_t compressed = result.compressed_input ? result.compressed_input->size() / 4 + 1 : original;
  if (auto composed = runtime::audit::compose_telemetry::take_compose_turn(agent.to_string())) {
    original = composed->original_tokens;
    compressed = composed->composed_tokens;
  }
  return {original, compressed};
}

std::function<void(std::vector<types::Message>&, AgentLoopResult)> host_meta_before_final_save(const AgentId& agent,
                                                                                               TurnWork& w) {
  return [agent, &w](std::vector<types::Message>& messages, AgentLoopResult given) {
    TurnWork::HostMetaAttached attached;
    std::tie(attached.original_tokens_est, attached.compressed_tokens_est) = turn_token_estimates(agent, w, given);
    TurnWork::JoinedRecords joined;
    if (messages.size() > w.messages_before)
      joined.fresh.assign(messages.begin() + static_cast<std::ptrdiff_t>(w.messages_before), messages.end());
    joined.result = std::move(given);
    w.joined_records = std::move(joined);
    const AgentLoopResult& result = w.joined_records->result;
    for (std::size_t i = messages.size(); i > w.messages_before; --i) {
      if (messages[i - 1].role != types::Role::Assistant) continue;
      attached.index = i - 1;
      attached.held = std::exchange(messages[i - 1].host_meta,
                                    turn_host_meta::build_turn_host_meta_json(result, attached.original_tokens_est,
                                                                              attached.compressed_tokens_est));
      break;
    }
    w.host_meta_attached = std::move(attached);
  };
}

namespace {

struct TurnRecords {
  std::optional<std::string> usage_id;
  double cost = 0.0;
};

// The turn's records in the main database: canonical session, usage rows. The caller holds the
// transaction they commit in; each failure is logged and the others go on.
TurnRecords write_turn_records(DuskwellKernel& k, const TurnRoad& road, const AgentId& agent, const TurnWork& w,
                               const AgentLoopResult& result, const std::vector<types::Message>& fresh,
                               std::uint64_t original, std::uint64_t compressed) {
  auto log = kernel_log();
  const AgentId& usage_agent = road.streaming ? w.billing_agent_id : agent;
  const std::string model = result.actual_model.value_or(w.manifest.model.model);
  const std::string provider = result.actual_provider.value_or(w.manifest.model.provider);
  const types::TokenUsage& u = result.total_usage;
  // The list-price cost and the input price come from one look-up of the model in the catalog.
  double cost = 0.0, price = 0.0;
  if (!is_marginal_free_model_id(model)) {
    const double list_cost = k.with_model_catalog([&](const runtime::llm::ModelCatalog& c) {
      const auto* e = c.find_model(model);
      price = e ? e->input_cost_per_m : 0.0;
      return result.provider_charged_usd ? 0.0 : list_price_cost_usd(e, u.input_tokens, u.output_tokens);
    });
    if (result.provider_charged_usd)
      cost = std::isnan(*result.provider_charged_usd) ? 0.0 : std::max(*result.provider_charged_usd, 0.0);
    else
      cost = list_cost + result.cost_usd.value_or(0.0);
  }

  memory::UsageRecord usage{usage_agent,
                            model,
                            u.input_tokens,
                            u.output_tokens,
                            u.cache_creation_input_tokens,
                            u.cache_read_input_tokens,
                            cost,
                            result.iterations == 0 ? 0 : result.iterations - 1,
                            std::nullopt,
                            std::nullopt};
  if (!fresh.empty()) {
    if (auto r = k.memory()->append_canonical(agent, fresh); !r)
      log->warn("Failed to update canonical session{}: {} agent_id={}", road_tag(road), r.error().to_string(), agent);
  }
  TurnRecords out;
  out.cost = cost;
  if (auto id = k.metering()->store()->record(usage)) out.usage_id = std::move(*id);

  std::string label = "off";
  if (auto it = w.manifest.metadata.find("efficient_mode"); it != w.manifest.metadata.end() && it->second.is_string())
    label = it->second.get<std::string>();
  std::transform(label.begin(), label.end(), label.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  memory::CompressionUsageRecord row;
  row.agent_id = usage_agent;
  row.mode = label;
  row.model = model;
  row.provider = provider;
  row.original_tokens_est = original;
  row.compressed_tokens_est = compressed;
  row.input_tokens_saved = original > compressed ? original - compressed : 0;
  row.savings_pct = result.compression_savings_pct;
  row.semantic_preservation_score = result.compression_semantic_score;
  row.input_price_per_million_usd = price;
  row.billed_input_tokens = u.input_tokens;
  (void)k.metering()->store()->record_compression(row);
  if (result.graph_memory_receipt) {
    std::optional<memory::GraphMemoryAccountingMetered> metered;
    if (out.usage_id)
      metered = memory::GraphMemoryAccountingMetered{*out.usage_id, u.input_tokens, u.output_tokens, cost};
    const auto& store = k.metering()->store();
    if (auto stored = store->record_graph_memory_accounting(usage_agent, model, *result.graph_memory_receipt, metered);
        !stored)
      log->warn("graph memory accounting not stored agent_id={} error={}", usage_agent, stored.error().to_string());
  }
  k.persist_adaptive_eco_telemetry(agent, w.manifest, result.compression_semantic_score, result.adaptive_confidence,
                                   result.eco_counterfactual);
  return out;
}

}  // namespace

std::shared_ptr<const memory::SaveCompanion> final_save_companion(DuskwellKernel& k, const TurnInputs& in,
                                                                  TurnWork& w) {
  auto companion = std::make_shared<memory::SaveCompanion>();
  companion->write = [&k, &in, &w] {
    if (!w.joined_records || !w.host_meta_attached) return;
    const TurnWork::HostMetaAttached& attached = *w.host_meta_attached;
    const TurnWork::JoinedRecords& joined = *w.joined_records;
    TurnRecords r = write_turn_records(k, in.road, in.agent_id, w, joined.result, joined.fresh,
                                       attached.original_tokens_est, attached.compressed_tokens_est);
    w.usage_id = std::move(r.usage_id);
    w.turn_cost = r.cost;
  };
  companion->landed = [&w](bool landed) {
    w.records_landed = landed && w.joined_records && w.host_meta_attached;
    if (!w.records_landed) {
      w.usage_id.reset();
      w.turn_cost = 0.0;
    }
    w.joined_records.reset();
  };
  return companion;
}

void after_success(DuskwellKernel& k, const TurnRoad& road, const TurnInputs& in, TurnWork& w,
                   AgentLoopResult& result) {
  auto log = kernel_log();
  const types::KernelConfig& config = KernelTurn::config(k);
  const AgentId& agent = in.agent_id;
  w.joined_records.reset();
  // The canonical copy and the mirror are written from the session as it was before the
  // host_meta patch; the patch goes back on once they are done.
  TurnWork::HostMetaAttached* attached = w.host_meta_attached ? &*w.host_meta_attached : nullptr;
  if (attached && attached->index) std::swap(w.session.messages[*attached->index].host_meta, attached->held);
  // The workspace files come first: they are no part of the database's transaction below, and
  // written inside it they would hold its write lock for their file work.
  if (w.manifest.workspace) {
    const fs::path ws(*w.manifest.workspace);
    if (auto r = k.memory()->sessions().write_jsonl_mirror(w.session, ws / "sessions"); !r)
      log->warn("Failed to write JSONL session mirror{}: {}", road_tag(road), r.error());
    append_daily_memory_log(ws, result.response);
  }
  // The streaming road books the hourly window here and its rows to the agent that pays; the
  // plain road's entry books the window after the turn.
  if (road.streaming) k.scheduler().record_usage(w.billing_agent_id, result.total_usage);
  const types::TokenUsage& u = result.total_usage;

  if (!w.records_landed) {
    // The turn's records in the main database (canonical session, usage rows, and the session
    // with its figures where the loop's save did not carry them) commit together: one sync
    // instead of one per record. The loop has already saved the session before this, so a
    // crash here loses only this bookkeeping. Everything they need is made before the write
    // lock is taken.
    std::vector<types::Message> fresh;
    if (w.session.messages.size() > w.messages_before)
      fresh.assign(w.session.messages.begin() + static_cast<std::ptrdiff_t>(w.messages_before),
                   w.session.messages.end());
    const auto [original, compressed] = attached
                                            ? std::pair{attached->original_tokens_est, attached->compressed_tokens_est}
                                            : turn_token_estimates(agent, w, result);
    auto batch = base::SqliteWriteBatch::begin(k.memory()->pool());
    if (!batch)
      log->warn("Turn bookkeeping writes go one by one{}: {} agent_id={}", road_tag(road), batch.error(), agent);
    TurnRecords records = write_turn_records(k, road, agent, w, result, fresh, original, compressed);
    w.usage_id = std::move(records.usage_id);
    w.turn_cost = records.cost;
    if (!attached) k.attach_turn_host_meta_and_save_session(w.session, w.messages_before, result, original, compressed);
    if (batch) {
      if (auto r = batch->commit(); !r)
        log->warn("Failed to commit the turn's records{}: {} agent_id={}", road_tag(road), r.error().message, agent);
    }
  }
  // The loop's final save stored the session with its figures already.
  if (attached && attached->index) {
    std::swap(w.session.messages[*attached->index].host_meta, attached->held);
    const std::optional<nlohmann::json>& meta = w.session.messages[*attached->index].host_meta;
    if (result.graph_memory_receipt && meta && meta->is_object())
      if (auto it = meta->find("graph_memory_receipt"); it != meta->end()) result.graph_memory_receipt_json = *it;
  }
  const double cost = w.turn_cost;
  std::optional<std::string> usage_id = w.usage_id;

  const bool show_cost =
      config.usage_footer == types::UsageFooterMode::Cost || config.usage_footer == types::UsageFooterMode::Full;
  result.cost_usd = show_cost && cost > 0.0 ? std::optional<double>(cost) : std::nullopt;

  if (w.trace_ctx) {
    const types::OrchestrationContext& t = *w.trace_ctx;
    types::OrchestrationTraceEvent done;
    done.trace_id = t.trace_id;
    done.orchestrator_id = t.orchestrator_id;
    done.agent_id = agent;
    if (t.call_chain.size() >= 2) done.parent_agent_id = t.call_chain[t.call_chain.size() - 2];
    done.timestamp = base::Timestamp::now();
    done.event_type = types::TraceEventTypeAlternatives::AgentCompleted{
        result.response.size(), u.input_tokens, u.output_tokens, result.latency_ms.value_or(0), cost};
    k.orchestration_traces().push(std::move(done));
    if (t.depth == 0 && t.orchestrator_id == agent) {
      if (auto summary = k.orchestration_traces().trace_cost(t.trace_id)) {
        types::OrchestrationTraceEvent complete;
        complete.trace_id = t.trace_id;
        complete.orchestrator_id = t.orchestrator_id;
        complete.agent_id = agent;
        complete.timestamp = base::Timestamp::now();
        std::vector<AgentId> used;
        for (const auto& line : summary->by_agent) used.push_back(line.agent_id);
        complete.event_type = types::TraceEventTypeAlternatives::OrchestrationComplete{
            summary->total_tokens, summary->total_cost_usd, summary->total_duration_ms, std::move(used)};
        k.orchestration_traces().push(std::move(complete));
      }
      std::lock_guard lock(k.turn_state().started_traces_mutex);
      k.turn_state().started_traces.erase(t.trace_id);
    }
  }
  // The streaming road closes the run after its notification.
  if (!road.streaming) k.finish_conversation_telemetry_ok(agent, w.telemetry_turn, result, std::move(usage_id), cost);
}

KernelResult<void> check_hourly_quota(DuskwellKernel& k, const AgentId& agent, const AgentId& billing,
                                      const std::string& message,
                                      const std::optional<std::vector<types::ContentBlock>>& content_blocks,
                                      const std::optional<std::string>& sender_id) {
  auto quota = k.scheduler().check_quota(billing);
  if (quota) return {};
  if (const DuskwellError* refusal = quota.error().duskwell()) {
    const std::vector<types::ContentBlock>* blocks = content_blocks ? &*content_blocks : nullptr;
    k.record_duskwell_quota_exceeded_best_effort(billing, *refusal, message.size(), blocks);
  }
  if (auto entry = k.registry().get(agent))
    k.record_conversation_quota_block_best_effort(agent, entry->session_id, entry->name, message, sender_id,
                                                  "scheduler.check_quota", quota.error().to_string());
  return std::unexpected(quota.error());
}

void book_spent_usage(DuskwellKernel& k, const AgentId& agent, const std::string& model,
                      const types::TokenUsage& spent) {
  if (spent.input_tokens + spent.output_tokens == 0) return;
  memory::UsageRecord usage{agent,
                            model,
                            spent.input_tokens,
                            spent.output_tokens,
                            spent.cache_creation_input_tokens,
                            spent.cache_read_input_tokens,
                            turn_cost_estimate(k, model, spent.input_tokens, spent.output_tokens),
                            0,
                            std::nullopt,
                            std::nullopt};
  (void)k.metering()->store()->record(usage);
}

void record_outcome(DuskwellKernel& k, const AgentId& agent, const AgentLoopResult& result) {
  (void)k.registry().set_state(agent, types::AgentState::Running);
  const bool success = is_success_outcome(result.outcome);
  if (success)
    (void)k.registry().record_turn_success(agent, result.latency_ms, result.llm_fallback_note,
                                           result.total_usage.input_tokens, result.total_usage.output_tokens);
  else
    (void)k.registry().record_turn_failure(
        agent, fmt::format("agent loop outcome: {}", runtime::agent_loop::agent_loop_outcome_name(result.outcome)));
  k.services().audit->record(
      agent.to_string(), AuditAction::AgentMessage,
      fmt::format("tokens_in={}, tokens_out={}", result.total_usage.input_tokens, result.total_usage.output_tokens),
      success ? "ok" : "failure");
}

void record_failure(DuskwellKernel& k, const AgentId& agent, const std::string& error, std::string_view audit_detail,
                    std::string_view log_text) {
  (void)k.registry().record_turn_failure(agent, error);
  k.services().audit->record(agent.to_string(), AuditAction::AgentMessage, audit_detail, "error: " + error);
  k.supervisor().record_panic();
  kernel_log()->warn("{} agent_id={} error={}", log_text, agent, error);
}

}  // namespace kestovan::kernel::turn_phases
