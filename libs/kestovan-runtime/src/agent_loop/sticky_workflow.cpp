#include "kestovan/runtime/agent_loop/sticky_workflow.hpp"

#include <fmt/format.h>

#include <chrono>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/audit/planner_metrics.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

std::uint64_t sticky_now_unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void refresh_session_sticky_workflow(memory::Session& session) {
  if (!session.sticky_workflow) return;
  auto state = infer_tool_patch::parse_sticky_workflow_json(session.sticky_workflow);
  if (!state) {
    session.sticky_workflow.reset();
    return;
  }
  if (state->expires_at_unix_ms && *state->expires_at_unix_ms < sticky_now_unix_ms()) session.sticky_workflow.reset();
}

namespace {

bool sticky_on_command(std::string_view command) { return command == "/sticky on" || command == "/workflow on"; }

bool sticky_clear_command(std::string_view command) {
  return command == "/sticky off" || command == "/sticky clear" || command == "/workflow off" ||
         command == "/workflow clear";
}

}  // namespace

bool is_workflow_slash_sticky_command(std::string_view latest_user_text) {
  const std::string command = base::ascii_lower(base::utf8::trim(latest_user_text));
  return sticky_on_command(command) || sticky_clear_command(command);
}

boost::asio::awaitable<void> workflow_slash_sticky_commands(memory::Session& session, memory::MemorySubstrate& memory,
                                                            std::span<const types::ToolDefinition> tools,
                                                            std::string_view latest_user_text,
                                                            const InferToolPatch& tool_patch) {
  const std::string command = base::ascii_lower(base::utf8::trim(latest_user_text));
  const bool on = sticky_on_command(command);
  const bool clear = sticky_clear_command(command);
  if (on) {
    WorkflowStickyState state;
    state.enabled = true;
    state.tool_names = tool_patch.default_patch_allowlist(tools).value_or(std::vector<std::string>{});
    state.reason = "slash_on";
    state.clear_on_plain_chat = false;
    auto j = base::to_json_value(state);
    if (!j.is_object()) co_return;
    session.sticky_workflow = std::move(j);
    audit::planner_metrics::bump(audit::planner_metrics::counters().sticky_workflow_enabled_slash);
    (void)co_await memory.save_session_async(session);
  } else if (clear) {
    if (!session.sticky_workflow) co_return;
    session.sticky_workflow.reset();
    audit::planner_metrics::bump(audit::planner_metrics::counters().sticky_workflow_cleared_explicit);
    (void)co_await memory.save_session_async(session);
  }
}

}  // namespace kestovan::runtime::agent_loop
