#include "kestovan/runtime/tools/tool_runner.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace kestovan::runtime::tools {

namespace {

using nlohmann::json;
using Members = std::initializer_list<std::pair<std::string_view, json>>;
using Names = std::initializer_list<std::string_view>;

json described(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

json prop(std::string_view type) { return json{{"type", type}}; }
json prop(std::string_view type, std::string_view description) { return described(prop(type), description); }

json choice(Names values) {
  json out = prop("string");
  out["enum"] = json::array();
  for (auto v : values) out["enum"].push_back(v);
  return out;
}
json choice(Names values, std::string_view description) { return described(choice(values), description); }

json list_of(std::string_view item_type) { return json{{"type", "array"}, {"items", {{"type", item_type}}}}; }
json list_of(std::string_view item_type, std::string_view description) {
  return described(list_of(item_type), description);
}

json string_or_object_list(std::string_view description) {
  return described(json{{"type", "array"}, {"items", {{"type", json::array({"string", "object"})}}}}, description);
}

json string_map() { return json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}; }
json string_map(std::string_view description) { return described(string_map(), description); }

json members(Members list) {
  json out = json::object();
  for (const auto& [name, schema] : list) out[std::string(name)] = schema;
  return out;
}

json names(Names list) {
  json out = json::array();
  for (auto n : list) out.push_back(n);
  return out;
}

// An object property with members of its own; "required" only where some are mandatory.
json object_with(Members list, Names required = {}) {
  json out{{"type", "object"}, {"properties", members(list)}};
  if (required.size() > 0) out["required"] = names(required);
  return out;
}
json object_with(Members list, Names required, std::string_view description) {
  return described(object_with(list, required), description);
}

// The top level of a schema: without a "required" key, or with one (possibly empty).
json schema(Members list) { return json{{"type", "object"}, {"properties", members(list)}}; }
json schema(Members list, Names required) {
  json out = schema(list);
  out["required"] = names(required);
  return out;
}

// No arguments, and none other accepted.
json closed_schema() {
  return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

types::ToolDefinition tool(std::string_view name, std::string_view description, json input_schema) {
  return types::ToolDefinition{std::string(name), std::string(description), std::move(input_schema)};
}

}  // namespace

namespace {

std::vector<types::ToolDefinition> make_builtin_tool_table() {
  std::vector<types::ToolDefinition> tools;
  tools.reserve(kBuiltinToolCount);
  // 1
  tools.push_back(
      tool("file_read",
           "Read the contents of a text file. Paths are relative to the agent workspace, or use the "
           "virtual prefix `plix-library/...` for the synced PLIX library tree. For .pdf / .xlsx / "
           ".docx use `document_extract`.",
           schema({{"path", prop("string", "File path (e.g. `notes.txt` or `plix-library/examples/foo.plix`)")}},
                  {"path"})));
  // 2
  tools.push_back(tool("file_write",
                       "Write the **full** file content. Use for new files or when replacing an entire file. For "
                       "**targeted** edits to existing files, prefer `apply_patch` (split very large writes into "
                       "multiple patch hunks / multiple `apply_patch` calls so each patch stays reviewable). "
                       "Paths are relative to the agent workspace.",
                       schema({{"path", prop("string", "The file path to write to")},
                               {"content", prop("string", "The content to write")}},
                              {"path", "content"})));
  // 3
  tools.push_back(tool("file_list",
                       "List files in a directory. Workspace-relative paths, or `plix-library/...` for the "
                       "synced PLIX library.",
                       schema({{"path", prop("string", "Directory path to list")}}, {"path"})));
  // 4
  tools.push_back(tool(
      "apply_patch",
      "Apply a multi-hunk patch (*** Begin Patch … *** End Patch). **Prefer this for edits** to "
      "existing files — smaller diffs, easier to review than full `file_write`. For large "
      "files, send several patches with a few hunks each rather than one giant patch string.",
      schema({{"patch", prop("string",
                             "The patch in *** Begin Patch / *** End Patch format. Use *** Add File:, *** Update "
                             "File:, *** Delete File: markers. Hunks use @@ headers with space (context), - (remove), "
                             "+ (add) prefixed lines.")}},
             {"patch"})));
  // 5
  tools.push_back(
      tool("document_extract",
           "Extract text or tabular data from a document. Supports .pdf (text extraction), .docx "
           "(body text), and spreadsheets .xlsx / .xls / .xlsb / .ods (tab-separated rows per "
           "sheet). Paths are workspace-relative or `plix-library/...`. Spreadsheet cell values are "
           "usually cached; original formulas may not appear. Use optional max_sheets, "
           "max_rows_per_sheet, max_cols to limit output size.",
           schema({{"path", prop("string", "Path to the file (e.g. `uploads/file.xlsx` or `plix-library/...`)")},
                   {"max_sheets", prop("integer", "Max worksheets to include (default 8, cap 20)")},
                   {"max_rows_per_sheet", prop("integer", "Max rows per sheet (default 400, cap 2000)")},
                   {"max_cols", prop("integer", "Max columns per row (default 40, cap 100)")}},
                  {"path"})));
  // 6
  tools.push_back(tool(
      "spreadsheet_build",
      "Create a new .xlsx file in the workspace from JSON. Each sheet has a name and rows as "
      "arrays of cells. Numbers and booleans are written as typed cells; strings starting with "
      "'=' are written as formulas; null skips the cell. Use for delivering corrected "
      "spreadsheets or formula fixes.",
      schema({{"path", prop("string", "Output path ending in .xlsx (workspace-relative)")},
              {"sheets", list_of("object", "Sheet objects: { \"name\": string, \"rows\": [ [ cell, ... ], ... ] }")}},
             {"path", "sheets"})));
  // 7
  tools.push_back(tool(
      "github_subtree_download",
      "Download an entire subdirectory of a public (or token-authenticated) GitHub repo into "
      "the agent workspace in a single call. Enumerates files server-side via the GitHub Trees "
      "API, then fetches each blob from raw.githubusercontent.com. Returns a manifest "
      "(including `token_source`: how auth was resolved). You cannot tell public vs private "
      "from the URL alone — unauthenticated access to a private repo often returns **404**. "
      "Auth resolution order: optional `token` in this call, else process env `GITHUB_TOKEN`, "
      "else `GH_TOKEN` (same as the `gh` CLI). The tool does **not** read workspace `.env` or "
      "agent memory; put tokens in the daemon environment (e.g. `~/.kestovan/.env`) or pass "
      "`token` explicitly. For private repos or higher rate limits, ask the user for a PAT or "
      "use env. PREFER THIS over looping `web_fetch` on raw URLs — that pattern silently misses "
      "files.",
      schema(
          {{"repo", prop("string",
                         "Repository as `owner/name` or a github.com URL (https or git@). Path/branch suffixes in "
                         "the URL are ignored.")},
           {"path", prop("string",
                         "Subdirectory inside the repo to mirror (e.g. `corvane-x-bot`). Empty string = whole repo.")},
           {"dest", prop("string",
                         "Workspace-relative output directory. Defaults to the basename of `path` (or repo name "
                         "when `path` is empty).")},
           {"branch", prop("string",
                           "Branch / ref. Default `main`; falls back to `master` on 404 only when this argument is "
                           "omitted.")},
           {"token", prop("string",
                          "Optional GitHub PAT (`repo` for private, `public_repo` for rate-lift on public). If "
                          "omitted, `GITHUB_TOKEN` / `GH_TOKEN` in the daemon process environment are used. **Omit "
                          "for public repos** — do not pass `\"\"` (invalid header → 401).")},
           {"extensions",
            list_of("string",
                    "Optional allowlist of file extensions (e.g. [\"plix\", \"md\"]). Files not matching any "
                    "extension are skipped with a reason.")},
           {"exclude", list_of("string", "Optional substrings; any tree path containing one is skipped.")},
           {"max_files", prop("integer", "Cap on files written (default 500, hard max 5000).")},
           {"max_total_bytes", prop("integer", "Cap on total bytes written (default 50 MiB, hard max 200 MiB).")}},
          {"repo"})));
  // 8
  tools.push_back(
      tool("web_fetch",
           "Fetch a URL with SSRF protection. Supports GET/POST/PUT/PATCH/DELETE. For GET, HTML is "
           "converted to Markdown. For other methods, returns raw response body.",
           schema({{"url", prop("string", "The URL to fetch (http/https only)")},
                   {"method", choice({"GET", "POST", "PUT", "PATCH", "DELETE"}, "HTTP method (default: GET)")},
                   {"headers", prop("object", "Custom HTTP headers as key-value pairs")},
                   {"body", prop("string", "Request body for POST/PUT/PATCH")}},
                  {"url"})));
  // 9
  tools.push_back(
      tool("web_search",
           "Search the web using multiple providers (Tavily, Brave, Perplexity, DuckDuckGo) with "
           "automatic fallback. Returns structured results with titles, URLs, and snippets.",
           schema({{"query", prop("string", "The search query")},
                   {"max_results", prop("integer", "Maximum number of results to return (default: 5, max: 20)")}},
                  {"query"})));
  // 10
  tools.push_back(
      tool("shell_exec",
           "Execute a shell command and return its combined stdout/stderr once it exits. Hard "
           "ceiling: 300 s. For commands that may take longer (Playwright, npm install, long Python "
           "scripts, build steps), use process_start + process_poll instead so you can read output "
           "incrementally without hitting the timeout.",
           schema({{"command", prop("string", "The command to execute")},
                   {"timeout_seconds",
                    prop("integer",
                         "Timeout in seconds (default: 30, max: 300). If the command might run longer than 30 s, "
                         "pass an explicit value up to 300. For jobs expected to take more than 5 minutes, use "
                         "process_start instead.")}},
                  {"command"})));
  // 11
  tools.push_back(tool("agent_send",
                       "Send a simple message to a specific agent you already know. USE WHEN: You know exactly "
                       "which agent to talk to (by name/ID) and just need to exchange information. For "
                       "capability-based selection, use agent_delegate instead.",
                       schema({{"agent_id", prop("string", "The target agent's UUID or name")},
                               {"message", prop("string", "The message to send to the agent")}},
                              {"agent_id", "message"})));
  // 12
  tools.push_back(tool(
      "agent_spawn", "Spawn a new agent from a TOML manifest. Returns the new agent's ID and name.",
      schema({{"manifest_toml",
               prop("string",
                    "The agent manifest in TOML format (must include name, module, [model], and [capabilities])")}},
             {"manifest_toml"})));
  // 13
  tools.push_back(tool(
      "agent_delegate",
      "Delegate a task to the most capable agent based on required capabilities. USE WHEN: You "
      "need specialized skills you lack (e.g., web research, code analysis). The task is "
      "well-defined and can be completed independently. NOT FOR: Simple tasks you can do "
      "yourself, or when you need tight collaboration.",
      schema(
          {{"task", prop("string", "Message/instruction for the selected agent")},
           {"required_capabilities",
            string_or_object_list("Tool name strings and/or objects like {\"tool_invoke\":\"web_fetch\"}, "
                                  "{\"memory_read\":\"*\"}, {\"agent_spawn\": true}")},
           {"preferred_tags", list_of("string", "Optional tags; agents matching more tags rank higher")},
           {"strategy", choice({"best_match", "round_robin", "random", "least_busy", "cost_efficient"},
                               "How to choose among candidates (default: best_match)")},
           {"semantic_ranking", prop("boolean",
                                     "When true (default), blend embedding similarity into ranking if the host has an "
                                     "embedding driver")},
           {"auto_spawn_pool", prop("string",
                                    "Pool name to auto-spawn workers from when all matching agents are busy (requires "
                                    "[[agent_pools]] config)")},
           {"auto_spawn_threshold",
            prop("integer", "Minimum in-flight tasks to consider agent 'busy' for auto-spawn (default: 1)")},
           {"delegate_options", object_with({{"semantic_ranking", prop("boolean")},
                                             {"auto_spawn_pool", prop("string")},
                                             {"auto_spawn_threshold", prop("integer")}})}},
          {"task"})));
  // 14
  tools.push_back(tool(
      "agent_map_reduce",
      "Process multiple independent items in parallel (swarm of up to 3 agents). USE WHEN: You "
      "have 3+ similar tasks that can run independently (e.g., analyzing multiple documents, "
      "processing data chunks). NOT FOR: Single tasks, or when results must build on each "
      "other. Items are processed in parallel waves.",
      schema(
          {{"items", list_of("string", "Work items to process")},
           {"map_prompt_template", prop("string", "Prompt with {{item}} replaced per item")},
           {"map_agent", prop("string", "Target agent id or name for map step")},
           {"max_parallelism", prop("integer", "Parallel map calls per wave (default 3, max 3)")},
           {"reduce_prompt_template", prop("string", "Optional; {{results}} replaced with concatenated map outputs")},
           {"reduce_agent", prop("string", "Agent for reduce, or \"self\" to finish in current agent")}},
          {"items", "map_prompt_template", "map_agent"})));
  // 15
  tools.push_back(tool(
      "agent_supervise",
      "Delegate with oversight and validation. USE WHEN: The task is critical and needs "
      "verification (success_criteria), or may take too long (timeout protection). You're "
      "acting as a supervisor ensuring quality. NOT FOR: Simple delegation without quality "
      "requirements.",
      schema({{"agent_id", prop("string", "Target agent UUID or name")},
              {"task", prop("string", "Message/instruction")},
              {"max_duration_secs", prop("integer", "Timeout in seconds (default 600)")},
              {"success_criteria", prop("string", "If set, response must contain this substring (case-insensitive)")}},
             {"agent_id", "task"})));
  // 16
  tools.push_back(tool("agent_coordinate",
                       "Orchestrate a workflow where tasks depend on each other's outputs. USE WHEN: You have a "
                       "multi-step plan where later steps need earlier results (e.g., 'research topic' → 'write "
                       "summary' → 'create presentation'). Tasks automatically run in parallel when dependencies "
                       "allow. NOT FOR: Independent tasks (use map_reduce) or single-step delegation.",
                       schema({{"tasks", list_of("object", "Nodes: { id, agent, prompt, depends_on? }")},
                               {"timeout_per_task", prop("integer", "Per-task timeout seconds (default 300)")}},
                              {"tasks"})));
  // 17
  tools.push_back(
      tool("agent_list", "List all currently running agents with their IDs, names, states, and models.", schema({})));
  // 18
  tools.push_back(tool("agent_kill", "Kill (terminate) another agent by its ID.",
                       schema({{"agent_id", prop("string", "The agent's UUID to kill")}}, {"agent_id"})));
  // 19
  tools.push_back(tool(
      "memory_store",
      "Store a value in shared memory accessible by all agents. Use for cross-agent "
      "coordination and data sharing.",
      schema({{"key", prop("string", "The storage key")},
              {"value", prop("string", "The value to store (JSON-encode objects/arrays, or pass a plain string)")}},
             {"key", "value"})));
  // 20
  tools.push_back(tool("memory_recall", "Recall a value from shared memory by key.",
                       schema({{"key", prop("string", "The storage key to recall")}}, {"key"})));
  // 21
  tools.push_back(tool(
      "memory_list",
      "List all keys stored in shared memory, with their current values. Optional prefix filter "
      "(e.g. 'project.' to see only project-related keys). Use this to browse what has been "
      "remembered before recalling specific values.",
      schema({{"prefix",
               prop("string", "Optional prefix to filter keys (e.g. 'project.', 'user.'). Omit to list all keys.")}})));
  // 22
  tools.push_back(tool(
      "agent_find",
      "Discover agents by name, tag, tool, or description. Use to find specialists before "
      "delegating work.",
      schema({{"query", prop("string", "Search query (matches agent name, tags, tools, description)")}}, {"query"})));
  // 23
  tools.push_back(tool("agent_find_capabilities",
                       "List agents whose manifest grants satisfy all required capabilities (same matching rules "
                       "as agent_delegate). Use preferred_tags and exclude_agent_ids to narrow results.",
                       schema({{"required_capabilities",
                                string_or_object_list("Tool strings and/or capability objects (see agent_delegate)")},
                               {"preferred_tags", list_of("string")},
                               {"exclude_agent_ids", list_of("string", "Agent UUIDs to skip")}},
                              {"required_capabilities"})));
  // 24
  tools.push_back(tool("agent_pool_list",
                       "List configured [[agent_pools]] entries with running worker counts and agent IDs.",
                       schema({})));
  // 25
  tools.push_back(tool("agent_pool_spawn", "Spawn a worker agent from a named pool manifest (respects max_instances).",
                       schema({{"pool_name", prop("string", "Name from `[[agent_pools]]`")}}, {"pool_name"})));
  // 26
  tools.push_back(tool(
      "task_post",
      "Post a task to the shared task queue for another agent to pick up. When running inside "
      "an orchestration, trace metadata is stored for sticky routing on claim.",
      schema({{"title", prop("string", "Short task title")},
              {"description", prop("string", "Detailed task description")},
              {"assigned_to", prop("string", "Agent name or ID to assign the task to (optional)")},
              {"payload", prop("object", "Optional JSON merged into the task payload (e.g. custom routing hints)")},
              {"priority", prop("integer", "Higher runs first when claiming (default 0)")}},
             {"title", "description"})));
  // 27
  tools.push_back(
      tool("task_claim",
           "Claim the next available task from the task queue assigned to you or unassigned. Prefer "
           "tasks for the current orchestration trace when in an orchestrated turn (or pass "
           "prefer_orchestration_trace_id). When the claimed task payload includes "
           "orchestration.trace_id (from task_post), the runtime rebuilds OrchestrationContext: it "
           "updates the live orchestration lock for the rest of this turn when present, and queues "
           "the same context for the agent's next user turn when not.",
           schema({{"prefer_orchestration_trace_id",
                    prop("string", "Optional trace_id to prefer sticky tasks posted under that orchestration")},
                   {"strategy", prop("string", "default | prefer_unassigned | sticky_only")}})));
  // 28
  tools.push_back(
      tool("orchestration_shared_merge",
           "Merge key/value pairs into the live orchestration shared_vars map (visible to this agent "
           "and propagated to delegated calls).",
           schema({{"patch", prop("object", "Object whose keys are merged into shared_vars")}}, {"patch"})));
  // 29
  tools.push_back(tool("task_complete", "Mark a previously claimed task as completed with a result.",
                       schema({{"task_id", prop("string", "The task ID to complete")},
                               {"result", prop("string", "The result or outcome of the task")}},
                              {"task_id", "result"})));
  // 30
  tools.push_back(
      tool("task_list",
           "List tasks in the shared queue, optionally filtered by status (pending, in_progress, "
           "completed).",
           schema({{"status", prop("string", "Filter by status: pending, in_progress, completed (optional)")}})));
  // 31
  tools.push_back(
      tool("event_publish",
           "Publish a custom event that can trigger proactive agents. Use to broadcast signals to "
           "the agent fleet.",
           schema({{"event_type", prop("string", "Type identifier for the event (e.g., 'code_review_requested')")},
                   {"payload", prop("object", "JSON payload data for the event")}},
                  {"event_type"})));
  // 32
  tools.push_back(tool(
      "schedule_create",
      "Create a recurring job in the Kestovan kernel scheduler (same as cron_create; persisted "
      "under ~/.kestovan/cron_jobs.json). Pass natural-language schedule or cron expr. Prefer "
      "`program_path` + `delivery` for PLIX + alerts; use `cron_create` for full control.",
      schema(
          {{"description", prop("string", "Short name/label for the job (used as the cron job name after sanitizing)")},
           {"schedule",
            prop("string", "Natural language or 5-field cron (e.g. 'every 5 minutes', 'daily at 9am', '0 */5 * * *')")},
           {"program_path", prop("string",
                                 "If set, action is plix_run on this path (under plix-library). Otherwise defaults to "
                                 "agent_turn with `message`.")},
           {"message", prop("string", "Agent turn message when program_path is omitted (default: description)")},
           {"action", prop("object", "Optional: full cron action JSON to override program_path/message")},
           {"delivery",
            prop("object", "Optional: same as cron_create delivery (none, last_channel, channel, webhook)")},
           {"timeout_secs", prop("integer", "Timeout for agent_turn or plix_run (default 300)")},
           {"enabled", prop("boolean")}},
          {"description", "schedule"})));
  // 33
  tools.push_back(
      tool("schedule_action_create",
           "Create a recurring kernel schedule that runs a named workspace action from "
           "kestovan.toml. Wrapper around schedule_create with action.kind='workspace_action'.",
           schema({{"description", prop("string", "Short label for the job (used as cron job name).")},
                   {"schedule", prop("string", "Natural language or 5-field cron.")},
                   {"action", prop("string", "Workspace action name under [actions.<name>] in kestovan.toml.")},
                   {"args", list_of("string", "Optional args appended at runtime.")},
                   {"env", string_map("Optional env overrides merged at runtime.")},
                   {"mode", choice({"oneshot", "daemon"}, "Optional mode override for this schedule.")},
                   {"timeout_secs", prop("integer", "Optional oneshot timeout in seconds.")},
                   {"delivery", prop("object", "Optional delivery object (same as schedule_create).")},
                   {"enabled", prop("boolean", "Whether the job starts enabled (default true).")}},
                  {"description", "schedule", "action"})));
  // 34
  tools.push_back(tool("schedule_list",
                       "List kernel cron jobs for this agent (same data as cron_list / Dashboard Scheduler).",
                       schema({})));
  // 35
  tools.push_back(tool("schedule_delete", "Remove a kernel cron job by job_id (same as cron_cancel).",
                       schema({{"id", prop("string", "Cron job UUID (from schedule_list or cron_list)")},
                               {"job_id", prop("string", "Alias for id")}},
                              {})));
  // 36
  tools.push_back(tool("channels_list",
                       "List registered outbound channel adapter names (telegram, discord, …) for channel_send "
                       "and cron delivery. Call before channel_send or when wiring alerts.",
                       schema({})));
  // 37
  tools.push_back(tool(
      "knowledge_add_entity",
      "Add an entity to the knowledge graph. Entities represent people, organizations, "
      "projects, concepts, locations, tools, etc.",
      schema(
          {{"name", prop("string", "Display name of the entity")},
           {"entity_type", prop("string",
                                "Type: person, organization, project, concept, event, location, document, tool, or a "
                                "custom type")},
           {"properties", prop("object", "Arbitrary key-value properties (optional)")}},
          {"name", "entity_type"})));
  // 38
  tools.push_back(tool(
      "knowledge_add_relation", "Add a relation between two entities in the knowledge graph.",
      schema({{"source", prop("string", "Source entity ID or name")},
              {"relation", prop("string",
                                "Relation type: works_at, knows_about, related_to, depends_on, owned_by, created_by, "
                                "located_in, part_of, uses, produces, or a custom type")},
              {"target", prop("string", "Target entity ID or name")},
              {"confidence", prop("number", "Confidence score 0.0-1.0 (default: 1.0)")},
              {"properties", prop("object", "Arbitrary key-value properties (optional)")}},
             {"source", "relation", "target"})));
  // 39
  tools.push_back(tool("knowledge_query",
                       "Query the knowledge graph. Filter by source entity, relation type, and/or target entity. "
                       "Returns matching entity-relation-entity triples.",
                       schema({{"source", prop("string", "Filter by source entity name or ID (optional)")},
                               {"relation", prop("string", "Filter by relation type (optional)")},
                               {"target", prop("string", "Filter by target entity name or ID (optional)")},
                               {"max_depth", prop("integer", "Maximum traversal depth (default: 1)")}})));
  // 40
  tools.push_back(
      tool("image_analyze",
           "Analyze an image file — returns format, dimensions, file size, and a base64 preview. For "
           "vision-model analysis, include a prompt.",
           schema({{"path", prop("string", "Path to the image file")},
                   {"prompt", prop("string", "Optional prompt for vision analysis (e.g., 'Describe what you see')")}},
                  {"path"})));
  // 41
  tools.push_back(tool("location_get",
                       "Get approximate geographic location based on IP address. Returns city, country, "
                       "coordinates, and timezone.",
                       schema({})));
  // 42
  tools.push_back(tool(
      "browser_navigate",
      "Navigate a browser to a URL. Returns the page title and readable content as markdown. "
      "Opens a persistent browser session if one does not already exist. Optional `mode` "
      "selects the browser context: \"headless\" (default, fastest, no window), \"headed\" "
      "(visible Chrome — use when the user wants to watch, when sites detect headless, or for "
      "debugging), or \"attach\" (connect to a Chrome the user already started with "
      "--remote-debugging-port=9222 — preserves their real cookies, sign-ins and profile). "
      "Switching `mode` while a session is open will close and reopen the browser in the new "
      "mode.",
      schema({{"url", prop("string", "The URL to navigate to (http/https only)")},
              {"mode", prop("string",
                            "Optional browser mode: \"headless\" (default), \"headed\" (visible window), or "
                            "\"attach\" (use user's running Chrome on --remote-debugging-port=9222). Leave unset to "
                            "keep current session as-is.")}},
             {"url"})));
  // 43
  tools.push_back(tool(
      "browser_click",
      "Click an element on the current browser page by CSS selector. Falls back to matching "
      "visible text on clickable elements (buttons, links, tabs). On failure, returns the page "
      "URL, readyState, and a count of interactive elements to help diagnose the issue. For "
      "dynamic SPAs where selectors are fragile, prefer browser_click_text or browser_snapshot "
      "first.",
      schema(
          {{"selector", prop("string", "CSS selector (e.g., '#submit-btn', '.add-to-cart') or visible text to click")}},
          {"selector"})));
  // 44
  tools.push_back(tool(
      "browser_click_text",
      "Click an element by its visible text content (case-insensitive partial match). More "
      "robust than CSS selectors for React/SPA pages where class names and IDs are generated or "
      "change between renders. Searches buttons, links, tabs, menu items, and other clickable "
      "elements. On failure, returns a list of available clickable element texts.",
      schema({{"text",
               prop("string", "Visible text of the element to click (e.g., 'Register', 'Sign In', 'Submit', 'Next')")}},
             {"text"})));
  // 45
  tools.push_back(
      tool("browser_type",
           "Type text into an input field by CSS selector, name attribute, placeholder text, or "
           "label text. Dispatches React-compatible synthetic events. For the most reliable form "
           "filling on SPAs, prefer browser_fill which tries even more strategies (name, label, "
           "placeholder, data-testid, aria-label, id).",
           schema({{"selector",
                    prop("string", "CSS selector, input name, placeholder text, or label text for the input field")},
                   {"text", prop("string", "The text to type into the field")}},
                  {"selector", "text"})));
  // 46
  tools.push_back(tool(
      "browser_fill",
      "Fill a form field by name, label, placeholder, data-testid, aria-label, id, or CSS "
      "selector. The most resilient way to fill inputs on React/SPA forms — tries 7 matching "
      "strategies and dispatches React-compatible synthetic events that trigger controlled "
      "component updates. On failure, returns a list of all form fields on the page with their "
      "name/id/placeholder/aria-label. Use this instead of browser_type when CSS selectors are "
      "fragile.",
      schema({{"field", prop("string",
                             "Field identifier: input name (e.g., 'email'), label text (e.g., 'Email Address'), "
                             "placeholder (e.g., 'Enter your email'), data-testid, aria-label, id, or CSS selector")},
              {"value", prop("string", "The value to fill into the field")}},
             {"field", "value"})));
  // 47
  tools.push_back(tool("browser_screenshot",
                       "Take a screenshot of the current browser page. Returns a base64-encoded PNG image.",
                       schema({})));
  // 48
  tools.push_back(tool("browser_read_page",
                       "Read the current browser page content as structured markdown. Use after clicking or "
                       "navigating to see the updated page. For form pages or when you need to know what "
                       "elements you can interact with, prefer browser_snapshot instead.",
                       schema({})));
  // 49
  tools.push_back(tool("browser_snapshot",
                       "Return a structured accessibility snapshot of the current page: every interactive "
                       "element (inputs, buttons, links, selects, tabs) with its role, accessible name, selector "
                       "hint, and current value. Use this BEFORE clicking or typing to see exactly what elements "
                       "are available and how to target them. Much more reliable than guessing CSS selectors on "
                       "dynamic/SPA pages. The snapshot includes selectorHint for each element (name, id, "
                       "data-testid, aria-label) which you can use directly with browser_click, browser_fill, or "
                       "browser_type.",
                       schema({})));
  // 50
  tools.push_back(tool("browser_close",
                       "Close the browser session. The browser will also auto-close when the agent loop ends.",
                       schema({})));
  // 51
  tools.push_back(
      tool("browser_scroll", "Scroll the browser page. Use this to see content below the fold or navigate long pages.",
           schema({{"direction", prop("string", "Scroll direction: 'up', 'down', 'left', 'right' (default: 'down')")},
                   {"amount", prop("integer", "Pixels to scroll (default: 600)")}})));
  // 52
  tools.push_back(
      tool("browser_wait",
           "Wait for a CSS selector to appear on the page. Useful for dynamic content that loads "
           "asynchronously (React hydration, tab switches, lazy-loaded forms). On timeout, returns "
           "the current page URL, readyState, and element counts to help diagnose whether the page "
           "is still loading or the selector is wrong.",
           schema({{"selector", prop("string", "CSS selector to wait for")},
                   {"timeout_ms",
                    prop("integer",
                         "Max wait time in milliseconds (default: 15000, max: 60000). 15s default handles most SPA "
                         "hydration delays.")}},
                  {"selector"})));
  // 53
  tools.push_back(tool(
      "browser_run_js",
      "Run JavaScript on the current browser page and return the result. For advanced "
      "interactions that other browser tools cannot handle.",
      schema({{"expression", prop("string", "JavaScript expression to run in the page context")}}, {"expression"})));
  // 54
  tools.push_back(tool("browser_back", "Go back to the previous page in browser history.", schema({})));
  // 55
  tools.push_back(tool(
      "browser_session_start",
      "Open (or restart) the browser session in a specific mode without navigating. Use this "
      "when you need to switch modes deliberately — for example, start in \"headless\" for "
      "speed, then call browser_session_start with mode=\"headed\" so the user can watch the "
      "next step. \"attach\" connects to a Chrome the user started with --remote-debugging-port "
      "(default 9222) so the agent drives their real browser (existing cookies, sign-ins, "
      "profile). Returns the active mode.",
      schema(
          {{"mode", prop("string",
                         "\"headless\" (no window, fastest), \"headed\" (visible window — better for sites that "
                         "block headless / for letting the user watch), or \"attach\" (connect to user's running "
                         "Chrome via CDP on --remote-debugging-port). Defaults to the configured default_mode.")}})));
  // 56
  tools.push_back(tool("browser_session_status",
                       "Report this agent's current browser session: active mode (or \"none\" if no session is "
                       "open) and the configured default mode. Use before driving the browser to decide whether "
                       "you need browser_session_start to switch modes.",
                       schema({})));
  // 57
  tools.push_back(tool(
      "media_describe",
      "Describe an image using a vision-capable LLM. Auto-selects the best available provider "
      "(Anthropic, OpenAI, or Gemini). Returns a text description of the image content.",
      schema({{"path", prop("string", "Path to the image file (relative to workspace)")},
              {"prompt",
               prop("string", "Optional prompt to guide the description (e.g., 'Extract all text from this image')")}},
             {"path"})));
  // 58
  tools.push_back(tool(
      "media_transcribe",
      "Transcribe audio to text using speech-to-text. Auto-selects the best available provider "
      "(Groq Whisper or OpenAI Whisper). For dashboard/voice uploads, `file_id` and "
      "`content_type` are in the `[VESKOR_VOICE_CONTEXT]` block at the **start** of the current "
      "user message (lines `VESKOR_VOICE file_id=… content_type=…`). **Do not ask the user to "
      "paste a UUID** — it is not visible in the chat UI. Never use the browser display name "
      "(e.g. `voice_123.webm`) as `file_id`. Call this tool in the same turn as the voice "
      "message so the temp file is still on the server.",
      schema(
          {{"path", prop("string",
                         "Path to the audio file (workspace-relative or absolute). Supported extensions: mp3, wav, "
                         "ogg, flac, m4a, webm.")},
           {"file_id", prop("string",
                            "Server upload UUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx) from the "
                            "`[VESKOR_VOICE_CONTEXT]` block in the current user message — not the `voice_….webm` "
                            "label.")},
           {"content_type",
            prop("string", "MIME from `[VESKOR_VOICE_CONTEXT]` (e.g. audio/webm). Defaults to audio/webm if omitted.")},
           {"language", prop("string", "Optional ISO-639-1 language code (e.g., 'en', 'es', 'ja')")}})));
  // 59
  tools.push_back(tool(
      "image_generate",
      "Generate images from a text prompt using DALL-E 3, DALL-E 2, or GPT-Image-1. Requires "
      "OPENAI_API_KEY. Generated images are saved to the workspace output/ directory.",
      schema({{"prompt", prop("string", "Text description of the image to generate (max 4000 chars)")},
              {"model", prop("string", "Model to use: 'dall-e-3' (default), 'dall-e-2', or 'gpt-image-1'")},
              {"size",
               prop("string", "Image size: '1024x1024' (default), '1024x1792', '1792x1024', '256x256', '512x512'")},
              {"quality", prop("string", "Quality: 'hd' (default for dall-e-3) or 'standard'")},
              {"count", prop("integer", "Number of images to generate (1-4, default: 1). DALL-E 3 only supports 1.")}},
             {"prompt"})));
  // 60
  tools.push_back(tool(
      "cron_create",
      "Create a scheduled job in the Kestovan kernel scheduler (persists to "
      "~/.kestovan/cron_jobs.json; not OS cron). Supports one-shot (at), recurring (every N "
      "seconds), and 5-field cron expressions. Max 50 jobs per agent.",
      schema(
          {{"name", prop("string", "Job name (max 128 chars, alphanumeric + spaces/hyphens/underscores)")},
           {"schedule", prop("object",
                             "When: {\"kind\":\"at\",\"at\":\"2025-01-01T00:00:00Z\"} | "
                             "{\"kind\":\"every\",\"every_secs\":300} | {\"kind\":\"cron\",\"expr\":\"0 */6 * * "
                             "*\",\"tz\":null}")},
           {"action", prop("object",
                           "What to run: {\"kind\":\"system_event\",\"text\":\"...\"} | "
                           "{\"kind\":\"agent_turn\",\"message\":\"...\",\"timeout_secs\":300,\"model_override\":null} "
                           "| "
                           "{\"kind\":\"workflow_run\",\"workflow_id\":\"...\",\"input\":null,\"timeout_secs\":120} "
                           "| "
                           "{\"kind\":\"plix_run\",\"program_path\":\"path.plix\",\"cwd\":null,\"timeout_secs\":300,"
                           "\"json_output\":false,\"frame\":null}")},
           {"delivery", prop("object",
                             "Where to send output: {\"kind\":\"none\"} | {\"kind\":\"last_channel\"} | "
                             "{\"kind\":\"channel\",\"channel\":\"telegram\",\"to\":\"chat_id\"} | "
                             "{\"kind\":\"webhook\",\"url\":\"https://...\"}")},
           {"one_shot", prop("boolean", "If true, auto-delete after execution. Default: false")},
           {"enabled", prop("boolean", "Default true")}},
          {"name", "schedule", "action"})));
  // 61
  tools.push_back(tool("cron_list", "List all scheduled/cron jobs for the current agent.", schema({})));
  // 62
  tools.push_back(tool("cron_cancel", "Cancel a scheduled/cron job by its ID.",
                       schema({{"job_id", prop("string", "The UUID of the cron job to cancel")}}, {"job_id"})));
  // 63
  tools.push_back(tool(
      "channel_send",
      "Send a message or media to a user on a configured channel (email, telegram, slack, etc). "
      "For email: recipient is the email address; optionally set subject. For media: set "
      "image_url, file_url, or file_path to send an image or file instead of (or alongside) "
      "text. Use thread_id to reply in a specific thread/topic.",
      schema({{"channel", prop("string", "Channel adapter name (e.g., 'email', 'telegram', 'slack', 'discord')")},
              {"recipient", prop("string", "Platform-specific recipient identifier (email address, user ID, etc.)")},
              {"subject", prop("string", "Optional subject line (used for email; ignored for other channels)")},
              {"message", prop("string", "The message body to send (required for text, optional caption for media)")},
              {"image_url", prop("string", "URL of an image to send (supported on Telegram, Discord, Slack)")},
              {"file_url", prop("string", "URL of a file to send as attachment")},
              {"file_path", prop("string",
                                 "Local file path to send as attachment (reads from disk; use instead of file_url for "
                                 "local files)")},
              {"filename",
               prop("string", "Filename for file attachments (defaults to the basename of file_path, or 'file')")},
              {"thread_id",
               prop("string", "Thread/topic ID to reply in (e.g., Telegram message_thread_id, Slack thread_ts)")}},
             {"channel", "recipient"})));
  // 64
  tools.push_back(tool(
      "channel_stream",
      "Push a real-time progress update to a channel mid-task. Use this during long-running "
      "jobs to keep stakeholders informed without waiting for the task to finish. Sends "
      "immediately and returns without blocking. Same channel/recipient as channel_send. Prefer "
      "this over channel_send when the message is a status update rather than a final result.",
      schema({{"channel", prop("string", "Channel adapter name (e.g., 'telegram', 'slack', 'discord', 'email')")},
              {"recipient",
               prop("string", "Platform-specific recipient identifier. Omit to use the channel's default_chat_id.")},
              {"message",
               prop("string",
                    "Progress update text to send. Keep it concise — this is a status ping, not a final report.")},
              {"thread_id",
               prop("string",
                    "Thread/topic ID to reply in (e.g., Telegram message_thread_id, Slack thread_ts). Use the "
                    "same thread as the original task message for clean threading.")}},
             {"channel", "message"})));
  // 65
  tools.push_back(
      tool("hand_list", "List available Hands (curated autonomous packages) and their activation status.", schema({})));
  // 66
  tools.push_back(
      tool("hand_activate", "Activate a Hand — spawns a specialized autonomous agent with curated tools and skills.",
           schema({{"hand_id", prop("string", "The ID of the hand to activate (e.g. 'researcher', 'clip', 'browser')")},
                   {"config", prop("object", "Optional configuration overrides for the hand's settings")}},
                  {"hand_id"})));
  // 67
  tools.push_back(tool("hand_status", "Check the status and metrics of an active Hand.",
                       schema({{"hand_id", prop("string", "The ID of the hand to check status for")}}, {"hand_id"})));
  // 68
  tools.push_back(
      tool("hand_deactivate", "Deactivate a running Hand and stop its agent.",
           schema({{"instance_id", prop("string", "The UUID of the hand instance to deactivate")}}, {"instance_id"})));
  // 69
  tools.push_back(tool(
      "a2a_discover",
      "Discover an external A2A agent by fetching its agent card from a URL. Returns the "
      "agent's name, description, skills, and supported protocols.",
      schema(
          {{"url", prop("string",
                        "Base URL of the remote Duskwell/A2A-compatible agent (e.g., 'https://agent.example.com')")}},
          {"url"})));
  // 70
  tools.push_back(
      tool("a2a_send",
           "Send a task/message to an external A2A agent and get the response. Use agent_name to "
           "send to a previously discovered agent, or agent_url for direct addressing.",
           schema({{"message", prop("string", "The task/message to send to the remote agent")},
                   {"agent_url", prop("string", "Direct URL of the remote agent's A2A endpoint")},
                   {"agent_name", prop("string", "Name of a previously discovered A2A agent (looked up from kernel)")},
                   {"session_id", prop("string", "Optional session ID for multi-turn conversations")}},
                  {"message"})));
  // 71
  tools.push_back(tool("hermes_a2a_status",
                       "Check whether a local Hermes A2A config exists (~/.hermes/a2a.json or "
                       "HERMES_HOME/a2a.json) and return base_url when valid.",
                       closed_schema()));
  // 72
  tools.push_back(tool("a2a_discover_hermes",
                       "Discover an A2A agent using the base_url from local Hermes config (a2a.json). Skips "
                       "generic SSRF URL checks because the URL is operator-controlled on disk; still blocks "
                       "cloud metadata hosts in the file.",
                       closed_schema()));
  // 73
  tools.push_back(tool("a2a_send_hermes",
                       "Send a task to the A2A peer in Hermes a2a.json: discover Agent Card, then send via "
                       "Kestovan JSON-RPC (tasks/send to card.url when same-origin) and/or Linux Foundation HTTP "
                       "(POST …/message:send) per optional send_binding (default auto).",
                       schema({{"message", prop("string", "Task/message for the Hermes A2A peer")},
                               {"session_id", prop("string", "Optional session ID for multi-turn conversations")}},
                              {"message"})));
  // 74
  tools.push_back(tool(
      "text_to_speech",
      "Convert text to speech audio. Auto-selects OpenAI or ElevenLabs. Saves audio to "
      "workspace output/ directory.",
      schema({{"text", prop("string", "The text to convert to speech (max 4096 chars)")},
              {"voice",
               prop("string", "Voice name: 'alloy', 'echo', 'fable', 'onyx', 'nova', 'shimmer' (default: 'alloy')")},
              {"format", prop("string", "Output format: 'mp3', 'opus', 'aac', 'flac' (default: 'mp3')")}},
             {"text"})));
  // 75
  tools.push_back(
      tool("speech_to_text",
           "Transcribe audio to text using speech-to-text. Auto-selects Groq Whisper or OpenAI "
           "Whisper. Supported formats: mp3, wav, ogg, flac, m4a, webm.",
           schema({{"path", prop("string", "Path to the audio file (relative to workspace)")},
                   {"language", prop("string", "Optional ISO-639-1 language code (e.g., 'en', 'es', 'ja')")}},
                  {"path"})));
  // 76
  tools.push_back(
      tool("docker_exec",
           "Execute a command inside a Docker container sandbox. Provides OS-level isolation with "
           "resource limits, network isolation, and capability dropping. Requires Docker to be "
           "installed and docker.enabled=true.",
           schema({{"command", prop("string", "The command to execute inside the container")}}, {"command"})));
  // 77
  tools.push_back(tool(
      "process_start",
      "Start a long-running or slow process (REPL, HTTP gateway, watcher, Playwright scraper, "
      "npm install, build step, Python script). Returns a process_id; then call process_poll "
      "repeatedly to read buffered output until the job finishes. Use this instead of "
      "shell_exec when the command may exceed ~30s **or** when you need a daemon/listener (do "
      "not use shell_exec with `nohup … &` — use process_start + poll). Max 5 processes per "
      "agent.",
      schema({{"command", prop("string", "The executable to run (e.g. 'python3', 'node', 'npm')")},
              {"args", list_of("string", "Command-line arguments (e.g. ['bot.py'] or ['-i'])")},
              {"env", string_map("Optional environment variables to set for the process (string→string). Use this for "
                                 "ports, API base URLs, feature flags, etc.")},
              {"cwd", prop("string",
                           "Working directory for the process. Use an absolute path. Required when the script uses "
                           "relative imports, reads local .env files, or relies on os.getcwd(). Example: "
                           "'/Users/me/.kestovan/workspaces/MyBot'")}},
             {"command"})));
  // 78
  tools.push_back(
      tool("process_poll",
           "Read accumulated stdout/stderr from a running process. Non-blocking: returns whatever "
           "output has buffered since the last poll.",
           schema({{"process_id", prop("string", "The process ID returned by process_start")}}, {"process_id"})));
  // 79
  tools.push_back(tool("process_write",
                       "Write data to a running process's stdin. A newline is appended automatically if not "
                       "present.",
                       schema({{"process_id", prop("string", "The process ID returned by process_start")},
                               {"data", prop("string", "The data to write to stdin")}},
                              {"process_id", "data"})));
  // 80
  tools.push_back(
      tool("process_kill", "Terminate a running process and clean up its resources.",
           schema({{"process_id", prop("string", "The process ID returned by process_start")}}, {"process_id"})));
  // 81
  tools.push_back(tool("process_list",
                       "List all running processes for the current agent, including their IDs, commands, uptime, "
                       "and alive status.",
                       schema({})));
  // 82
  tools.push_back(tool("workspace_actions_list",
                       "List named workspace actions from `<workspace>/kestovan.toml` (`[actions.<name>]`).",
                       schema({})));
  // 83
  tools.push_back(tool(
      "workspace_action_set",
      "Create or update a named workspace action in `<workspace>/kestovan.toml`. Use this when "
      "an action is missing/outdated so future runs use `workspace_action` deterministically.",
      schema({{"action", prop("string", "Action name under `[actions.<name>]`.")},
              {"description", prop("string", "Optional human-friendly description.")},
              {"script", prop("string", "Script path (relative to workspace, or allowed absolute path).")},
              {"args", list_of("string")},
              {"env", string_map()},
              {"cwd", prop("string")},
              {"language", prop("string")},
              {"mode", choice({"oneshot", "daemon"})},
              {"timeout_seconds", prop("number")},
              {"health_check",
               object_with(
                   {{"url", prop("string")}, {"timeout_seconds", prop("number")}, {"expect_status", prop("number")}})}},
             {"action", "script"})));
  // 84
  tools.push_back(tool("workspace_action_delete",
                       "Delete a named workspace action from `<workspace>/kestovan.toml`. If it was the last "
                       "action, removes the contract file.",
                       schema({{"action", prop("string", "Action name to remove.")}}, {"action"})));
  // 85
  tools.push_back(tool("workspace_action",
                       "Execute a named action from `<workspace>/kestovan.toml` deterministically (via "
                       "script_run). Use this for stable 'start gateway/run script' workflows.",
                       schema({{"action", prop("string", "Action name under `[actions.<name>]`.")},
                               {"args", list_of("string", "Optional extra args appended to contract args.")},
                               {"env", string_map("Optional env overrides merged over contract env.")},
                               {"mode", choice({"oneshot", "daemon"}, "Optional mode override.")},
                               {"timeout_seconds", prop("number", "Optional oneshot timeout override.")}},
                              {"action"})));
  // 86
  tools.push_back(tool(
      "script_run",
      "Run a project script (.py / .sh / .ts / .js / .mjs / .cjs / .tsx) by file path. The "
      "runtime auto-selects the right interpreter: prefers a project venv (`.venv/bin/python3`, "
      "`venv/bin/python3`) for Python; `node_modules/.bin/tsx` (then `npx --yes tsx`) for "
      "TypeScript; `bun`/`deno` when their lockfiles are present. **Use this instead of "
      "composing `source venv && python ...` or `nohup node ... &` in `shell_exec`.** `mode: "
      "\"oneshot\"` (default) runs to completion (~30s, max 600s) and returns stdout/stderr. "
      "`mode: \"daemon\"` launches a managed background process (returns `process_id`; use "
      "`process_poll` / `process_kill` to follow up). For services, also pass "
      "`health_check.url` (e.g. `http://127.0.0.1:8080/health`) and the runtime will probe it "
      "until ready so you don't have to chain `curl` calls yourself.",
      schema(
          {{"script", prop("string",
                           "Path to the script. Either workspace-relative (e.g. 'server.py', 'scripts/start.sh') or "
                           "absolute under the workspace / PLIX library.")},
           {"args", list_of("string", "Optional positional args passed to the script after the file path.")},
           {"env",
            string_map("Optional environment variables (string→string). Use this for ports, API base URLs, "
                       "feature flags, etc. Strongly preferred over wrapping with `export FOO=…` in shell_exec.")},
           {"cwd", prop("string",
                        "Optional working directory override (absolute path). Defaults to the script's parent "
                        "directory, which is usually correct.")},
           {"mode", choice({"oneshot", "daemon"},
                           "'oneshot' (default) runs to completion and returns stdout/stderr. 'daemon' launches as a "
                           "managed background process and returns a process_id.")},
           {"language", prop("string",
                             "Optional override of auto-detected language. Supported: 'python', 'shell', 'bash', "
                             "'zsh', 'node', 'typescript', 'bun', 'deno'.")},
           {"timeout_seconds",
            prop("number", "Override timeout for oneshot mode (default 30, max 600). Ignored in daemon mode.")},
           {"health_check",
            object_with({{"url", prop("string", "URL to probe (e.g. 'http://127.0.0.1:8080/health').")},
                         {"timeout_seconds", prop("number", "Total wait budget (default 15, max 60).")},
                         {"expect_status", prop("number", "Expected HTTP status code (default 200).")}},
                        {"url"},
                        "Daemon-mode readiness probe. The runtime will GET this URL until it returns the expected "
                        "status, with backoff.")}},
          {"script"})));
  // 87
  tools.push_back(tool(
      "script_detect",
      "Detect what script to run in the current workspace. Read-only: scans for likely "
      "entrypoints (gateway/server/start scripts) and `package.json` scripts, returns ranked "
      "candidates. Use this when the user says \"start the gateway\" but doesn't provide a "
      "filename. Next: pick a `file` result and call `script_run`; or pick a `package_script` "
      "and run it via `process_start` (e.g. command: 'npm', args: ['run', '<name>']).",
      schema(
          {{"query",
            prop("string", "What you're looking for (e.g. 'gateway', 'server', 'dev', 'api'). Used to rank results.")},
           {"max_results", prop("number", "Maximum results to return (default 20, max 20).")}})));
  // 88
  tools.push_back(tool(
      "plix_authoring_cost_estimate",
      "Estimate **output** tokens and Claude Opus USD cost to emit an PLIX program versus "
      "equivalent Python and/or TypeScript source (you supply those bodies for apples-to-apples "
      "comparisons). Pass `plix` text or a workspace `path` to a `.plix` file; optionally "
      "include `python` and `typescript` strings. Uses a deterministic UTF-8 heuristic "
      "(bytes/4); real tokenizer counts differ (Anthropic notes Opus 4.7 can vary materially). "
      "Default pricing profile follows Claude Opus 4.5–4.7 list output rates unless overridden "
      "by env.",
      schema({{"plix", prop("string", "Full PLIX source. Omit if `path` is set.")},
              {"path", prop("string",
                            "Workspace-relative path to a `.plix` file (or `plix-library/...`). Ignored if non-empty "
                            "`plix` is provided.")},
              {"python", prop("string", "Optional: equivalent logic in Python for token/cost comparison.")},
              {"typescript", prop("string", "Optional: equivalent logic in TypeScript for token/cost comparison.")},
              {"pricing_profile",
               prop("string",
                    "`opus_4_5_family` (default, $25/MTok output) or `opus_4_legacy` ($75/MTok output). "
                    "Override USD/MTok via env vars documented in the JSON response.")}})));
  // 89
  tools.push_back(tool("system_time",
                       "Get the current date, time, and timezone. Returns ISO 8601 timestamp, Unix epoch "
                       "seconds, and timezone info.",
                       schema({}, {})));
  // 90
  tools.push_back(tool("operator_terminal_snapshot",
                       "Read-only snapshot of the human operator terminal for this agent (assist mode only). "
                       "Returns redacted scrollback tail — not shell_exec.",
                       schema({{"agent_id", prop("string", "Agent UUID or name (defaults to calling agent)")}})));
  // 91
  tools.push_back(tool("terminal_propose_command",
                       "Propose a shell command for the human to approve and run in the operator terminal (not "
                       "shell_exec). Creates an operator PTY session when none exists. The dashboard shows "
                       "Approve/Reject in chat.",
                       schema({{"command", prop("string", "Shell command for the human to run")},
                               {"rationale", prop("string", "Why this command helps")},
                               {"session_id", prop("string", "Optional existing operator terminal session id")},
                               {"agent_id", prop("string", "Agent UUID or name (defaults to calling agent)")}},
                              {"command"})));
  // 92
  tools.push_back(
      tool("canvas_present",
           "Present an interactive HTML canvas to the user. The HTML is sanitized (no scripts, no "
           "event handlers) and saved to the workspace. The dashboard will render it in a panel. Use "
           "for rich data visualizations, formatted reports, or interactive UI.",
           schema({{"html", prop("string",
                                 "The HTML content to present. Must not contain <script> tags, event handlers, or "
                                 "javascript: URLs.")},
                   {"title", prop("string", "Optional title for the canvas panel")}},
                  {"html"})));
  // 93
  tools.push_back(tool(
      "email_send",
      "Send an email via SMTP. Supports Gmail, Outlook, Yahoo, ProtonMail, and other standard "
      "SMTP providers. Requires email channel configuration or MCP email integration.",
      schema(
          {{"to", prop("string", "Recipient email address (e.g., 'user@example.com')")},
           {"subject", prop("string", "Email subject line")},
           {"body", prop("string", "Email body (plain text or HTML)")},
           {"cc", prop("string", "Optional CC recipients (comma-separated)")},
           {"bcc", prop("string", "Optional BCC recipients (comma-separated)")},
           {"provider", prop("string",
                             "Optional email provider hint: 'gmail', 'outlook', 'yahoo', 'smtp', 'mcp'. Auto-detected "
                             "if omitted.")}},
          {"to", "subject", "body"})));
  // 94
  tools.push_back(
      tool("email_read",
           "Read recent emails from inbox via IMAP or MCP. Returns email metadata and body content. "
           "Requires email channel configuration or MCP email integration.",
           schema({{"folder", prop("string", "Email folder to read from (default: 'INBOX')")},
                   {"limit", prop("number", "Maximum number of emails to return (default: 10, max: 50)")},
                   {"unread_only", prop("boolean", "Only return unread emails (default: true)")},
                   {"from", prop("string", "Filter by sender email address")},
                   {"subject_contains", prop("string", "Filter by subject keyword")},
                   {"provider", prop("string", "Optional provider hint: 'gmail', 'outlook', 'imap', 'mcp'")}})));
  // 95
  tools.push_back(
      tool("email_search",
           "Search emails using provider-specific query syntax. Supports Gmail search operators, "
           "Outlook filters, and IMAP SEARCH. Returns matching email metadata.",
           schema({{"query", prop("string",
                                  "Search query (provider-specific syntax, e.g., Gmail: 'from:user@example.com "
                                  "subject:urgent', Outlook: 'subject:meeting', IMAP: 'SUBJECT \"meeting\"')")},
                   {"limit", prop("number", "Maximum results to return (default: 20, max: 100)")},
                   {"folder", prop("string", "Folder to search (default: all folders or INBOX)")},
                   {"provider", prop("string", "Provider hint: 'gmail', 'outlook', 'imap', 'mcp'")}},
                  {"query"})));
  // 96
  tools.push_back(tool("email_reply",
                       "Reply to an email thread, maintaining conversation context and threading headers "
                       "(In-Reply-To, References).",
                       schema({{"message_id", prop("string", "Original message ID to reply to")},
                               {"body", prop("string", "Reply body text")},
                               {"reply_all", prop("boolean", "Reply to all recipients (default: false)")},
                               {"provider", prop("string", "Provider hint: 'gmail', 'outlook', 'smtp', 'mcp'")}},
                              {"message_id", "body"})));
  // 97
  tools.push_back(tool("email_draft",
                       "Create or update an email draft without sending. Useful for composing emails that need "
                       "review before sending.",
                       schema({{"to", prop("string", "Recipient email address")},
                               {"subject", prop("string", "Email subject")},
                               {"body", prop("string", "Email body")},
                               {"draft_id", prop("string", "Optional existing draft ID to update")},
                               {"provider", prop("string", "Provider hint: 'gmail', 'outlook', 'mcp'")}},
                              {"to", "subject", "body"})));
  // 98
  tools.push_back(tool(
      "mcp_resource_read",
      "Read a resource body from a connected MCP server via the MCP `resources/read` request. "
      "Use for `plix://…` URIs listed under `mcp_resources` in `mcp_plix_plix_capabilities` "
      "(e.g. `plix://authoring-cheatsheet`, integration docs).",
      schema({{"mcp_server", prop("string", "MCP server id as configured in the host (e.g. `plix`)")},
              {"server", prop("string", "Alias for `mcp_server`")},
              {"uri", prop("string", "Resource URI to read (e.g. `plix://integrations-http-machine-payments`)")},
              {"max_bytes", prop("integer",
                                 "Max UTF-8 **bytes** of resource text returned after offset (default 65536; capped at "
                                 "2_000_000). Truncation is on a char boundary; a one-line truncation notice may be "
                                 "appended.")},
              {"offset", prop("integer", "Skip this many leading Unicode scalar values before applying the byte cap")},
              {"char_offset", prop("integer", "Alias for `offset`")},
              {"allow_binary",
               prop("boolean",
                    "If true, allow binary resources (placeholder text). Default false: binary-only resources "
                    "return an error.")}},
             {"uri"})));
  return tools;
}

}  // namespace

// Built once: every turn reads the table, and building its schemas costs more than the turn's
// own request work.
const std::vector<types::ToolDefinition>& builtin_tool_table() {
  static const std::vector<types::ToolDefinition> table = make_builtin_tool_table();
  return table;
}

std::vector<types::ToolDefinition> builtin_tool_definitions() { return builtin_tool_table(); }

}  // namespace kestovan::runtime::tools
