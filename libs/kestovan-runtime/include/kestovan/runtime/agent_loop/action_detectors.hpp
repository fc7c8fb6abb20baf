// Replies that claim an action no tool performed (a message sent, a job scheduled, a process
// started or stopped) or that hand terminal commands back to a user who asked the agent to act;
// and the "ok" flag of a JSON tool result. Plain word lists over lower-cased text; pure.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace kestovan::runtime::agent_loop {

using ToolsUsed = std::set<std::string, std::less<>>;

inline constexpr std::string_view kPhantomActionWarning =
    "Phantom action detected \u2014 re-prompting for real tool use";
inline constexpr std::string_view kPhantomActionCorrection =
    "[System: You claimed to perform an action but did not call any tools. You must use the appropriate tool (e.g., "
    "channel_send, web_fetch, file_write) to actually perform the action. Do not claim completion without executing "
    "tools.]";
inline constexpr std::string_view kSchedulingPhantomWarning =
    "Scheduling phantom detected \u2014 re-prompting for schedule_create/cron_create";
inline constexpr std::string_view kSchedulingPhantomCorrection =
    "[System: The user asked to register recurring / scheduled work with the Kestovan kernel scheduler. You must call "
    "schedule_create or cron_create (or schedule_list / cron_list first). Jobs persist under "
    "~/.kestovan/cron_jobs.json. Do not claim crontab, launchd, or memory-only storage alone is sufficient.]";
inline constexpr std::string_view kTerminalHandoffWarning =
    "Terminal handoff detected \u2014 re-prompting for direct tool execution";
inline constexpr std::string_view kTerminalHandoffCorrection =
    "[System: The user asked you to perform the fix directly. Do not return terminal copy/paste instructions. Use "
    "available tools now (e.g., file_read/file_write/apply_patch/shell_exec/process_* / script_run) and report the "
    "completed result.]";
inline constexpr std::string_view kProcessPhantomWarning =
    "Process phantom detected \u2014 re-prompting for real process tool use";
inline constexpr std::string_view kProcessPhantomCorrection =
    "[System: You described starting or stopping a process but did not call process_start or process_kill. You must "
    "call the appropriate process management tool to actually perform the action \u2014 do not claim the process is "
    "running/stopped without having called the tool.]";

bool phantom_action_detected(std::string_view reply);
bool scheduling_phantom_detected(std::string_view user_text, std::string_view reply, const ToolsUsed& tools_used);
bool terminal_handoff_detected(std::string_view user_text, std::string_view reply, const ToolsUsed& tools_used);
bool process_phantom_detected(std::string_view reply, const ToolsUsed& tools_used);
// The content (before any loop-guard notice) is a JSON object whose "ok" is the boolean true.
bool tool_result_json_ok_true(std::string_view content);

}  // namespace kestovan::runtime::agent_loop
