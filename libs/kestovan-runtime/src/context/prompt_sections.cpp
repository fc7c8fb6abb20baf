#include "kestovan/runtime/context/prompt_sections.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::context {

namespace u8 = base::utf8;

std::string cap_str(std::string_view text, std::size_t max_chars) {
  // No more bytes than the cap means no more characters either: nothing to count.
  if (text.size() <= max_chars) return std::string(text);
  // An ASCII head is as many bytes as characters, so nothing needs decoding (the usual text).
  const bool ascii_head = std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(max_chars),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string_view head = ascii_head ? text.substr(0, max_chars) : u8::take_chars(text, max_chars);
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "...";
  return out;
}

namespace {

struct ToolEntry {
  std::string_view name;
  std::string_view category;
  std::string_view hint;
};

// Sorted by name so lookups are a binary search over static data.
constexpr ToolEntry kTools[] = {
    {"agent_kill", "Agents", "terminate an agent"},
    {"agent_list", "Agents", "list running agents"},
    {"agent_send", "Agents", "send a message to another agent"},
    {"agent_spawn", "Agents", "create a new agent"},
    {"apply_patch", "", "edit files using *** Begin Patch / *** End Patch format"},
    {"audio_transcribe", "Media", "transcribe audio to text"},
    {"browser_back", "Browser", "go back to the previous page"},
    {"browser_click", "Browser", "click an element by CSS selector (falls back to text match)"},
    {"browser_click_text", "Browser", "click an element by its visible text (best for SPAs)"},
    {"browser_close", "Browser", "close the browser session"},
    {"browser_evaluate", "Browser", "run JavaScript on the page"},
    {"browser_fill", "Browser", "fill a form field by name/label/placeholder/testId (best for React forms)"},
    {"browser_navigate", "Browser", "open a URL in the browser"},
    {"browser_read_page", "Browser", "extract page content as text"},
    {"browser_run_js", "Browser", "run JavaScript on the page"},
    {"browser_screenshot", "Browser", "capture a screenshot"},
    {"browser_scroll", "Browser", "scroll the page"},
    {"browser_select", "Browser", "select a dropdown option"},
    {"browser_session_start", "Browser", "open or restart the browser in headless / headed / attach mode"},
    {"browser_session_status", "Browser", "report current browser session mode"},
    {"browser_snapshot", "Browser", "accessibility snapshot: list all interactive elements with selectors"},
    {"browser_type", "Browser", "type text into an input field by selector/name/placeholder"},
    {"browser_wait", "Browser", "wait for an element to appear (default 15s for SPAs)"},
    {"channels_list", "Scheduling & channels", "list registered channel adapters for alerts"},
    {"cron_cancel", "Scheduling & channels", "remove a kernel cron job by id"},
    {"cron_create", "Scheduling & channels", "create a kernel cron job (Kestovan scheduler)"},
    {"cron_list", "Scheduling & channels", "list kernel cron jobs for this agent"},
    {"docker_build", "Docker", "build a Docker image"},
    {"docker_exec", "Docker", "run a command in a container"},
    {"docker_run", "Docker", "start a Docker container"},
    {"file_copy", "Files", "copy a file"},
    {"file_delete", "Files", "delete a file"},
    {"file_list", "Files", "list directory contents"},
    {"file_move", "Files", "move or rename a file"},
    {"file_read", "Files", "read file contents"},
    {"file_search", "Files", "search files by name pattern"},
    {"file_write", "Files", "create or overwrite a file"},
    {"image_describe", "Media", "describe an image"},
    {"image_generate", "Media", "generate an image from a prompt"},
    {"mcp_resource_read", "",
     "read MCP resource by URI (mcp_server + uri) e.g. plix://authoring-cheatsheet on server plix"},
    {"memory_delete", "Memory", "delete a memory entry"},
    {"memory_list", "Memory", "list stored memory keys"},
    {"memory_recall", "Memory", "search memory for relevant context"},
    {"memory_store", "Memory", "save a key-value pair to memory"},
    {"process_kill", "Processes", "terminate a running process"},
    {"process_list", "Processes", "list active processes"},
    {"process_poll", "Processes", "read stdout/stderr from a running process"},
    {"process_start", "Processes", "start a long-running process (REPL, server)"},
    {"process_write", "Processes", "write to a process's stdin"},
    {"schedule_action_create", "Scheduling & channels", "schedule a named workspace action on a recurring cadence"},
    {"schedule_create", "Scheduling & channels",
     "register Kestovan kernel recurring job (PLIX program_path or agent_turn; not OS crontab)"},
    {"schedule_delete", "Scheduling & channels", "remove a kernel scheduler job by id"},
    {"schedule_list", "Scheduling & channels", "list this agent\xE2\x80\x99s kernel scheduler jobs"},
    {"script_detect", "Processes", "detect which script to run in the workspace"},
    {"script_run", "Processes",
     "run a project script (.py/.sh/.ts/.js) \xE2\x80\x94 auto-picks venv / tsx / bun / deno"},
    {"shell_background", "Shell", "run a command in the background"},
    {"shell_exec", "Shell", "execute a shell command"},
    {"tts_speak", "Media", "convert text to speech"},
    {"web_fetch", "Web", "fetch a URL and get its content as markdown"},
    {"web_search", "Web", "search the web for information"},
    {"workspace_action", "Processes", "execute a named action from kestovan.toml"},
    {"workspace_action_delete", "Processes", "delete a named action from kestovan.toml"},
    {"workspace_action_set", "Processes", "create or update a named action in kestovan.toml"},
    {"workspace_actions_list", "Processes", "list named actions from kestovan.toml"},
};

const ToolEntry* find_tool(std::string_view name) {
  auto it = std::lower_bound(std::begin(kTools), std::end(kTools), name,
                             [](const ToolEntry& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kTools) && it->name == name) return &*it;
  return nullptr;
}

constexpr std::pair<std::string_view, std::string_view> kPlixHints[] = {
    {"plix_run", "compile and run PLIX; pass adapters for http/fs/cache/sqlite when needed"},
    {"plix_validate", "validate PLIX source; fix using primary_diagnostic and agent_repair_steps"},
    {"plix_compile", "compile PLIX source to IR JSON"},
    {"plix_capabilities",
     "list adapter verbs, strict contract, and mcp_resources URIs \xE2\x80\x94 use mcp_resource_read(plix, uri) for "
     "plix:// bodies"},
    {"plix_ir_diff", "diff IR between two PLIX files"},
    {"plix_ptc_run", "run PTC suite on PLIX"},
    {"plix_ptc_health_check", "PTC health check"},
    {"plix_ptc_signature_check", "PTC signature check on PLIX source"},
    {"plix_trace_export", "export trace JSONL to structured JSONL"},
    {"plix_list_ecosystem", "list importable PLIX starters from the ecosystem"},
    {"plix_fitness_report", "stability / fitness report for an PLIX file"},
    {"plix_security_report", "security / policy report for PLIX source"},
    {"plix_import_markdown", "import a graph from markdown description"},
    {"plix_import_agency_agent", "import a graph from agency-agent style input"},
    {"plix_import_marrowflow", "import a graph from Marrowflow-style input"},
};

constexpr std::string_view kPlixPrefix = "mcp_plix_";
constexpr std::string_view kGoogleWorkspacePrefix = "mcp_google_workspace_mcp_";

}  // namespace

std::string_view tool_category(std::string_view name) {
  if (const ToolEntry* e = find_tool(name); e && !e->category.empty()) return e->category;
  if (name.size() <= 3) return "Other";
  if (name.starts_with("mcp_")) return "MCP";
  if (name.starts_with("skill_")) return "Skills";
  return "Other";
}

std::string_view tool_hint(std::string_view name) {
  if (const ToolEntry* e = find_tool(name)) return e->hint;
  if (name.starts_with(kPlixPrefix)) return mcp_plix_tool_hint(name);
  return "";
}

std::string_view mcp_plix_tool_hint(std::string_view name) {
  if (!name.starts_with(kPlixPrefix)) return "PLIX MCP toolchain";
  std::string_view rest = name.substr(kPlixPrefix.size());
  for (const auto& [part, hint] : kPlixHints)
    if (part == rest) return hint;
  if (rest.starts_with("plix_import_")) return "import a starter graph from the PLIX ecosystem";
  return "PLIX MCP tool (validate strict before run when editing graphs)";
}

namespace {

std::string tools_section_text(const std::vector<std::string>& tool_names);

// The section for the last list of names: an agent's tools are the same turn after turn, and
// comparing the names costs less than grouping and describing them again. One entry, replaced
// whenever another list comes.
struct LastToolsSection {
  std::mutex mutex;
  std::vector<std::string> names;
  std::string text;
  bool filled = false;
};

LastToolsSection& last_tools_section() {
  static LastToolsSection last;
  return last;
}

}  // namespace

std::string build_tools_section(const std::vector<std::string>& tool_names) {
  if (tool_names.empty()) return {};
  LastToolsSection& last = last_tools_section();
  {
    std::lock_guard lock(last.mutex);
    if (last.filled && last.names == tool_names) return last.text;
  }
  std::string text = tools_section_text(tool_names);
  std::lock_guard lock(last.mutex);
  last.names = tool_names;
  last.text = text;
  last.filled = true;
  return text;
}

namespace {

std::string tools_section_text(const std::vector<std::string>& tool_names) {
  std::map<std::string_view, std::vector<std::string_view>> groups;  // ascending byte order
  for (const auto& n : tool_names) groups[tool_category(n)].push_back(n);

  std::string out = "## Your Tools\nYou have access to these capabilities:\n";
  for (const auto& [category, names] : groups) {
    // Every category text already starts with a capital letter.
    out += "\n**";
    out += category;
    out += "**: ";
    if (category == "MCP" && names.size() > 24) {
      std::size_t n = names.size();
      std::size_t p = 0, g = 0;
      for (auto name : names) {
        if (name.starts_with(kPlixPrefix)) ++p;
        if (name.starts_with(kGoogleWorkspacePrefix)) ++g;
      }
      out +=
          std::to_string(n) + " MCP tool(s) \xE2\x80\x94 **full definitions are attached for native tool calling**.\n";
      out += "- PLIX (`mcp_plix_*`): " + std::to_string(p) + "\n";
      out += "- Google Workspace (`mcp_google_workspace_mcp_*`): " + std::to_string(g) + "\n";
      if (p + g < n) out += "- Other `mcp_*` namespaces: " + std::to_string(n - p - g) + "\n";
      out += "Examples: ";
      for (std::size_t i = 0; i < std::min<std::size_t>(8, n); ++i) {
        if (i) out += ", ";
        out += names[i];
      }
      out += " \xE2\x80\xA6";
      continue;
    }
    bool first = true;
    for (auto name : names) {
      if (!first) out += ", ";
      first = false;
      out += name;
      auto hint = tool_hint(name);
      if (!hint.empty()) {
        out += " (";
        out += hint;
        out += ")";
      }
    }
  }
  return out;
}

}  // namespace

std::string build_memory_section(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "## Memory\n";
  if (items.empty()) {
    out +=
        "- When the user asks about something from a previous conversation, use memory_recall first.\n"
        "- Store important preferences, decisions, and context with memory_store for future use.";
    return out;
  }
  out +=
      "- Use the recalled memories below to inform your responses.\n"
      "- Only call memory_recall if you need information not already shown here.\n"
      "- Store important preferences, decisions, and context with memory_store for future use.";
  out += "\n\nRecalled memories:\n";
  for (std::size_t i = 0; i < std::min<std::size_t>(5, items.size()); ++i) {
    const auto& [label, text] = items[i];
    if (!label.empty())
      out += "- [" + label + "] " + cap_str(text, 500) + "\n";
    else
      out += "- " + cap_str(text, 500) + "\n";
  }
  return out;
}

std::string build_graph_memory_sections_masked(const GraphMemorySections& sections, std::uint8_t mask) {
  static constexpr std::string_view kHeadings[8] = {
      "\n\n## RecentAttempts\n",   "\n## FailureRecall\n",  "\n## TrajectoryRecap\n",
      "\n## KnownFacts\n",         "\n## KnownConflicts\n", "\n## SuggestedPatternCandidates\n",
      "\n## SuggestedProcedure\n", "\n## SuggestedNext\n",
  };
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (sections[i].empty() || !(mask & (1u << i))) continue;
    out += kHeadings[i];
    for (const auto& line : sections[i]) {
      out += "- ";
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace kestovan::runtime::context
