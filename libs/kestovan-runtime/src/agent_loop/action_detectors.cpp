#include "kestovan/runtime/agent_loop/action_detectors.hpp"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using std::string_view;

bool reply_contains_any(string_view text, std::initializer_list<string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](string_view p) { return text.find(p) != string_view::npos; });
}

bool any_tool_used(const ToolsUsed& used, std::initializer_list<string_view> tools) {
  return std::any_of(tools.begin(), tools.end(), [&](string_view t) { return used.contains(t); });
}

}  // namespace

bool phantom_action_detected(string_view reply) {
  std::string r = base::utf8::to_lower(reply);
  return reply_contains_any(r, {"sent ", "posted ", "emailed ", "delivered ", "forwarded "}) &&
         reply_contains_any(r, {"telegram", "whatsapp", "slack", "discord", "email", "channel", "message sent",
                                "successfully sent", "has been sent"});
}

bool scheduling_phantom_detected(string_view user_text, string_view reply, const ToolsUsed& tools_used) {
  if (any_tool_used(tools_used,
                    {"cron_list", "cron_create", "cron_cancel", "schedule_list", "schedule_create", "schedule_delete"}))
    return false;
  std::string u = base::utf8::to_lower(user_text);
  if (!reply_contains_any(u, {"schedule", "cron"}) ||
      !reply_contains_any(u, {"every ", "daily", "weekly", "recurring", "attach", "plix", "timer"}))
    return false;
  std::string r = base::utf8::to_lower(reply);
  return reply_contains_any(r, {"scheduled", "cron job", "set up a schedule"}) ||
         (reply_contains_any(r, {"added to"}) && reply_contains_any(r, {"scheduler", "schedule"})) ||
         reply_contains_any(r, {"will run every", "runs every"}) ||
         (reply_contains_any(r, {"created"}) && reply_contains_any(r, {"job"}) && reply_contains_any(r, {"recur"}));
}

bool terminal_handoff_detected(string_view user_text, string_view reply, const ToolsUsed& tools_used) {
  std::string u = base::utf8::to_lower(user_text);
  std::string r = base::utf8::to_lower(reply);
  if (!reply_contains_any(
          u, {"can you start", "start the", "stop the", "restart", "run it", "fix it", "please fix", "do it"}) ||
      reply_contains_any(u, {"what command", "show command", "terminal command", "copy paste"}))
    return false;
  const bool hands_off = reply_contains_any(r, {"paste into terminal", "terminal fix", "terminal (", "run this", "copy",
                                                "nohup", "lsof -ti"}) ||
                         (reply_contains_any(r, {"```"}) && reply_contains_any(r, {"bash", "sh"}));
  if (!hands_off) return false;
  if (!any_tool_used(tools_used, {"shell_exec", "script_run", "file_write", "apply_patch", "process_kill",
                                  "process_start", "workspace_action"}))
    return true;
  return reply_contains_any(r, {"what to do next", "next:", "share curl", "post-restart"});
}

bool process_phantom_detected(string_view reply, const ToolsUsed& tools_used) {
  std::string r = base::utf8::to_lower(reply);
  if (!any_tool_used(tools_used, {"process_start", "script_run", "workspace_action"}) &&
      reply_contains_any(r, {"is up in background", "started it now", "starting it now", "starting now", "started now",
                             "proc_1 is up", "process started", "bot started", "is now running", "is now up"}))
    return true;
  return !any_tool_used(tools_used, {"process_kill", "process_stop"}) &&
         reply_contains_any(r, {"killed it", "stopped the bot", "process stopped", "process killed", "is now stopped"});
}

bool tool_result_json_ok_true(string_view content) {
  string_view text = base::utf8::trim(content);
  if (auto at = text.find("\n\n[LOOP GUARD]"); at != string_view::npos) text = base::utf8::trim(text.substr(0, at));
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto it = v.find("ok");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kestovan::runtime::agent_loop
