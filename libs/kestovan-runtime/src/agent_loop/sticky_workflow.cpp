#include "kestovan/runtime/agent_loop/sticky_workflow.hpp"

#include <fmt/format.h>

#include <chrono>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

std::uint64_t sticky_now_unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

StickyWorkflowCounters& sticky_workflow_counters() {
  static StickyWorkflowCounters counters;
  return counters;
}

std::string render_sticky_workflow_prometheus() {
  auto& c = sticky_workflow_counters();
  struct Row {
    std::string_view name;
    std::string_view help;
    std::uint64_t value;
  };
  const Row rows[] = {
      {"duskwell_sticky_workflow_enabled_slash_total", "/workflow on or /sticky on applied.", c.enabled_slash.load()},
      {"duskwell_sticky_workflow_cleared_explicit_total", "User cleared sticky via slash or PATCH.",
       c.cleared_explicit.load()},
      {"duskwell_sticky_workflow_cleared_plain_chat_total", "Cleared due to conversation-only + clear_on_plain_chat.",
       c.cleared_plain_chat.load()},
      {"duskwell_sticky_workflow_active_turns_total",
       "Legacy/native-infer turns with sticky ToolPatch ceiling applied.", c.active_turns.load()},
  };
  std::string out;
  for (const auto& r : rows)
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} counter\n{0} {2}\n", r.name, r.help, r.value);
  return out;
}

void refresh_session_sticky_workflow(memory::Session& session) {
  if (!session.sticky_workflow) return;
  auto state = base::from_json_value<WorkflowStickyState>(*session.sticky_workflow);
  if (!state) {
    session.sticky_workflow.reset();
    return;
  }
  if (state->expires_at_unix_ms && *state->expires_at_unix_ms < sticky_now_unix_ms()) session.sticky_workflow.reset();
}

boost::asio::awaitable<void> workflow_slash_sticky_commands(memory::Session& session, memory::MemorySubstrate& memory,
                                                            std::span<const types::ToolDefinition> tools,
                                                            std::string_view latest_user_text,
                                                            const InferToolPatch& tool_patch) {
  const std::string command = base::ascii_lower(base::utf8::trim(latest_user_text));
  const bool on = command == "/sticky on" || command == "/workflow on";
  const bool clear = command == "/sticky off" || command == "/sticky clear" || command == "/workflow off" ||
                     command == "/workflow clear";
  if (on) {
    WorkflowStickyState state;
    state.enabled = true;
    state.tool_names = tool_patch.default_patch_allowlist(tools).value_or(std::vector<std::string>{});
    state.reason = "slash_on";
    state.clear_on_plain_chat = false;
    auto j = base::to_json_value(state);
    if (!j.is_object()) co_return;
    session.sticky_workflow = std::move(j);
    sticky_workflow_counters().enabled_slash.fetch_add(1, std::memory_order_relaxed);
    (void)co_await memory.save_session_async(session);
  } else if (clear) {
    if (!session.sticky_workflow) co_return;
    session.sticky_workflow.reset();
    sticky_workflow_counters().cleared_explicit.fetch_add(1, std::memory_order_relaxed);
    (void)co_await memory.save_session_async(session);
  }
}

}  // namespace kestovan::runtime::agent_loop
