#include "kestovan/runtime/infer/infer_tool_patch.hpp"

#include "tessik/provider_api/infer_session.hpp"

namespace kestovan::runtime::infer_tool_patch {

const NamedProfiles& named_floor_profiles() {
  static const NamedProfiles profiles = [] {
    const std::vector<std::string> deterministic(tessik::provider_api::DETERMINISTIC_MODE_TOOLS.begin(),
                                                 tessik::provider_api::DETERMINISTIC_MODE_TOOLS.end());
    return NamedProfiles{
        {"REPO_READ_FLOOR", {"file_read", "file_list", "document_extract", "github_subtree_download"}},
        {"CODE_DEBUG_FLOOR", deterministic},
        {"PLIX_DETERMINISTIC_FLOOR", deterministic},
        {"WEB_RESEARCH_FLOOR", {"web_search", "web_fetch", "mcp_resource_read"}},
        {"BROWSER_FLOOR",
         {"browser_navigate", "browser_click", "browser_click_text", "browser_type", "browser_fill",
          "browser_screenshot", "browser_read_page", "browser_snapshot", "browser_close", "browser_scroll",
          "browser_wait", "browser_run_js", "browser_back", "browser_session_start", "browser_session_status"}},
        {"FILE_TRANSFORM_FLOOR",
         {"file_read", "file_list", "file_write", "apply_patch", "document_extract", "spreadsheet_build"}},
        {"ORCHESTRATION_FLOOR",
         {"agent_send", "agent_spawn", "agent_delegate", "agent_map_reduce", "agent_supervise", "agent_coordinate",
          "agent_list", "agent_kill", "agent_find", "agent_find_capabilities", "agent_pool_list", "agent_pool_spawn",
          "task_post", "task_claim", "task_complete", "task_list", "orchestration_shared_merge", "event_publish"}},
        {"COMMS_FLOOR",
         {"channel_send", "channel_stream", "email_send", "email_read", "email_search", "email_reply", "email_draft",
          "a2a_discover", "a2a_send", "hermes_a2a_status", "a2a_discover_hermes", "a2a_send_hermes"}},
        {"SCHEDULING_FLOOR",
         {"schedule_create", "schedule_action_create", "schedule_list", "schedule_delete", "cron_create", "cron_list",
          "cron_cancel"}},
        {"MEDIA_FLOOR",
         {"media_describe", "media_transcribe", "image_analyze", "image_generate", "speech_to_text", "text_to_speech",
          "location_get"}},
        {"KNOWLEDGE_FLOOR",
         {"knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "memory_store", "memory_recall",
          "memory_list"}},
        {"SYSTEM_OPS_FLOOR",
         {"shell_exec", "docker_exec", "process_start", "process_poll", "process_write", "process_kill", "process_list",
          "script_run", "script_detect", "workspace_actions_list", "workspace_action_set", "workspace_action_delete",
          "workspace_action"}},
        {"MISSION_FLOOR",
         {"mission_dispatch", "mission_handoff_record", "mission_assertion_check", "git_snapshot", "git_rollback"}},
    };
  }();
  return profiles;
}

}  // namespace kestovan::runtime::infer_tool_patch
