#include "kestovan/runtime/context/prompt_builder.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "kestovan/base/lru_cache.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/prompt_sections.hpp"

namespace kestovan::runtime::context {

namespace {

namespace u8 = base::utf8;
using types::ShellPathGuardMode;

bool blank(const std::optional<std::string>& s) { return !s || u8::trim(*s).empty(); }

std::string trimmed(std::string_view s) { return std::string(u8::trim(s)); }

constexpr std::string_view kPlixLanguage =
    "## Plix Flow Language (PLIX)\n"
    "This environment integrates the **Plix Flow Language**. Treat \"Plix Flow Language\", its short name **PLIX** "
    "and the package name `plixlang` as the same thing.\n"
    "- Website: https://plix.dev\n"
    "- Source, issues and releases: https://github.com/plixlang/plix\n\n"
    "Treat those two as authoritative for versions, adapters, syntax and release notes. Prefer `web_fetch` or "
    "`web_search` against them (or the repository's releases and `docs/CHANGELOG.md`) over inventing changelog "
    "details.\n\n"
    "An embedded runtime version reported by a tool may differ from the latest package-index release "
    "(`pip install plixlang`) or git tag; say so briefly while still pointing to the official links.";

constexpr std::string_view kPlixAuthoring =
    "## PLIX authoring (workflows)\n"
    "Prefer PLIX `.plix` graphs over ad-hoc scripts for scrapers, scheduled jobs, HTTP/API glue, bots, CRM-style "
    "automation and similar repeatable workflows, unless the user clearly needs a general-purpose language.\n"
    "- **Treat PLIX as built-in in this host:** use the `mcp_plix_*` tools directly; never install the package "
    "first.\n"
    "- **Package-first policy (all agents):** use the installed `plixlang` package in the active virtual "
    "environment rather than copying modules from source trees.\n"
    "- **Wizard first:** call `mcp_plix_plix_get_started` with a plain-language goal; use "
    "`planner_and_host_follow_ups` together with `ordered_checklist`. Deterministic plans are "
    "`structured.kind=deterministic_plan` with `follow_ups`.\n"
    "- **Rule-based planner (Tessik inference / OS):** execute `plan.steps` in order, read `structured.follow_ups`, "
    "and keep `output.text` empty on the inference path.\n"
    "- **Validate before run:** call `mcp_plix_plix_validate` with `strict: true` before `mcp_plix_plix_run`. On "
    "failure use `repair_recipe`, `primary_diagnostic`, `source_context`, `llm_repair_hint` and "
    "`agent_repair_steps`, not repository-wide searches.\n"
    "- **Compiler vs runnable:** `ok: true` from validate or `mcp_plix_plix_compile` does not prove the run works "
    "until the `adapters=` match `required_adapters` / `runtime_readiness`.\n"
    "- **Syntax style:** use the compact syntax for new graphs; opcode graphs only for existing opcode files or "
    "compiler output.\n"
    "- **Side-effect proof:** after a run that writes logs, CSV, JSONL or files, `file_read` the path before "
    "claiming the artifact exists.\n"
    "- **Tool-call shape matters:** graph text goes in the `code` field; call MCP tools directly, never inside "
    "`shell_exec`.\n"
    "- **Real verbs only:** consult `mcp_plix_plix_capabilities` before writing `R adapter.VERB` lines.\n"
    "- **Do not use `mcp_plix_plix_capabilities` to infer other MCP servers:** it lists adapter verbs only. Other "
    "servers' tools are named `mcp_{server_id}_*` with hyphens turned into underscores (e.g. "
    "`google-workspace-mcp` gives `mcp_google_workspace_mcp_*`). If such tools are missing, tell the user to "
    "reconnect the server, check `GOOGLE_OAUTH_CLIENT_ID` and `uvx`, and restart the Kestovan app.\n"
    "- **Starters:** `mcp_plix_plix_list_ecosystem` and `mcp_plix_plix_import_*`.\n"
    "- **MCP resource bodies:** prefer `plix://strict-authoring-cheatsheet`, `plix://strict-valid-examples` and "
    "`plix://adapter-contracts`, then `plix://authoring-cheatsheet` and `plix://integrations-*`, read through "
    "`mcp_resource_read` with `mcp_server`=`plix` and `uri`.\n"
    "- **`plix_run` adapters:** graphs using `http`, `fs`, `cache` or `sqlite` must pass an `adapters` object in "
    "the run payload.";

constexpr std::string_view kPlixMcp =
    "## PLIX MCP tools (granted)\n"
    "Golden path: `mcp_plix_plix_get_started` \xE2\x86\x92 `mcp_plix_plix_validate` (strict) \xE2\x86\x92 "
    "`mcp_plix_plix_compile` \xE2\x86\x92 `mcp_plix_plix_run` with correct `adapters`. Valid graph text is not a "
    "successful run until `adapters=` matches `required_adapters`; after `ok: true`, `file_read` the outputs the "
    "run wrote. Use `mcp_plix_plix_list_ecosystem` for starters and `mcp_resource_read` for `plix://\xE2\x80\xA6` "
    "bodies.\n"
    "- **Self-recovery:** when a compile, validate or run result carries `error_kind: \"empty_source\"` (or the "
    "command line reports `error_kind: \"path_not_found\"`), stop retrying the same `code`, tell the user the file "
    "is empty or missing, and pivot to `mcp_plix_plix_get_started` or ask what the workflow should do.\n"
    "- **Canonical tool names:** always use the full `mcp_plix_plix_*` names; bare names such as `plix_run` are "
    "not tools.";

constexpr std::string_view kPlixStaticFallback =
    "\n\n**Fallback (static)** \xE2\x80\x94 no live `mcp_plix_plix_capabilities` digest in graph memory or session "
    "yet (adapter registration hints only):\n"
    "mcp_plix_plix_run \xE2\x80\x94 adapters (host registration, not inline PLIX dicts on R lines)\n"
    "- Pass `adapters` in the tool JSON whenever the graph uses them.\n"
    "- `enable` lists every adapter the IR references (\"http\", \"fs\", \"cache\", \"sqlite\", ...).\n"
    "- `http`: `allow_hosts`, `timeout_s` (e.g. 15), `payment_profile` (\"none\", \"auto\", \"x402\" or \"mpp\") "
    "and `max_payment_rounds` (e.g. 2).\n"
    "- `fs`: `root` and `allow_extensions`.\n"
    "- `cache`: `path`.\n"
    "- `sqlite`: `db_path`.\n"
    "- Build dictionaries in `frame` and reference them by variable; never write them inline on `R` lines.\n"
    "- Compiler-only success is not proof that the graph runs.\n"
    "- Deterministic plans list post-plan reminders in `structured.follow_ups`.";

constexpr std::string_view kGoogleWorkspace =
    "## Google Workspace MCP tools (granted)\n"
    "You have **`mcp_google_workspace_mcp_*`** in your **native tool list** (Gmail, Calendar, Drive, Docs, Sheets, "
    "Slides, Chat, Tasks, People, Apps Script, \xE2\x80\xA6). **Do not use `mcp_plix_plix_capabilities` to reason "
    "about Workspace** \xE2\x80\x94 that payload is **PLIX adapter verbs only**, not Google APIs.\n\n"
    "- Most Workspace tools require **`user_google_email`** (which Google account to act on).\n"
    "- If the user has not completed OAuth on this host yet, the first tool call may prompt them to sign in via the "
    "browser; say so briefly if a tool response indicates auth is needed.\n"
    "- Prefer the narrowest tool for the job (e.g. search Gmail before listing entire Drive).";

constexpr std::string_view kHostEnvironment =
    "## Host environment (Kestovan, not Marrowix)\n"
    "You run inside **Kestovan** (Duskwell). This is **not** the Marrowix agent framework or npm package.\n\n"
    "- Do **not** install Marrowix, run `npx marrowix`, or follow Marrowix-only setup guides unless the user "
    "explicitly asked to **migrate from** Marrowix.\n"
    "- Config keys like `[marrowix_workspace]` / `MARROWIX_WORKSPACE` are **legacy names** for a skills/capture "
    "folder path only \xE2\x80\x94 they do **not** mean you must install Marrowix.\n"
    "- Fixing PLIX, MCP (`plix_run`), HTTP adapters, or scheduled graphs does **not** require initializing "
    "Marrowix.";

constexpr std::string_view kToolCallBehavior =
    "## Tool Call Behavior\n"
    "- When the user's latest message is pure small talk, answer it without tools.\n"
    "- Call tools immediately; do not narrate routine calls.\n"
    "- Explain a call only when it is destructive, unusual, or the user asked for the explanation.\n"
    "- Prefer action over narration.\n"
    "- Batch sequential calls without reasoning between them.\n"
    "- Present the key information of tool results, not raw output.\n"
    "- When web_fetch or web_search returns content, you MUST include the relevant data in your response. Quote "
    "the specific facts, numbers and names you found.\n"
    "- Start with the answer, not meta-commentary.\n"
    "- **Native tools vs prompt text:** the host attaches the full tool list for native tool calling; a shortened "
    "MCP summary under \"Your Tools\" is not exhaustive. Use the `mcp_google_workspace_mcp_*` tools when they are "
    "present.\n"
    "- **Run commands yourself:** call `shell_exec`, `process_start`, `file_*` and `mcp_plix_*` in the same turn "
    "instead of telling the user to paste commands, unless a capability is missing or denied; then say so in one "
    "sentence.\n"
    "- **`apply_patch` formatting is strict:** the patch text starts with `*** Begin Patch` and ends with "
    "`*** End Patch`; each file edit has `*** Update File: <path>` or `*** Add File:`. Bare unified diffs are not "
    "accepted.\n"
    "- When your instructions or persona name shell commands or scripts to run, execute them through tools.\n"
    "- **Long-lived / background processes:** use `process_start` with `command`, `args`, optional `env` and `cwd`, "
    "then `process_poll` / `process_kill`. Do not use `nohup \xE2\x80\xA6 &` inside `shell_exec`.\n"
    "- **Running a project script:** prefer `script_run` with the path; the runtime picks the interpreter (the "
    "project virtual environment, `node_modules/.bin/tsx` else `npx --yes tsx`, `bun`/`deno` by lockfile, `bash`). "
    "Pass `env`, `args` and `mode`; services use `mode: \"daemon\"` with `health_check.url`. Read the `script_run` "
    "hints instead of falling back to `shell_exec` pipelines.\n"
    "- **If kestovan.toml defines actions:** prefer `workspace_action` after `workspace_actions_list`, maintain "
    "entries with `workspace_action_set`, and schedule them with `schedule_action_create`.\n"
    "- **If the user didn't give a filename:** call `script_detect` with a short `query`, then `script_run` the top "
    "`file`.";

constexpr std::string_view kSchedulerSubagent =
    "## Kernel scheduling (subagent)\n"
    "You are a **subagent**. Recurring Kestovan kernel jobs (`agent_turn` / `plix_run` on a timer) can only be "
    "registered by a **top-level** agent. In this context you do **not** have `schedule_*` or `cron_*` tools.\n"
    "- If a recurring job is needed, message your **orchestrator / parent** with a concrete request: cadence, "
    "`program_path` or turn message, deliverables, and why it is safe. They must call `schedule_create` or "
    "`cron_create` for you.\n"
    "- If the user asked you to set a schedule yourself, explain this rule briefly and return the same structured "
    "request for the top-level agent to act on.";

constexpr std::string_view kSchedulerTopLevel =
    "## Kestovan kernel scheduler (recurring / timed work)\n"
    "- This host has a kernel job scheduler (dashboard **Scheduler**, `~/.kestovan/cron_jobs.json`) that runs timed "
    "`plix run` graphs, scheduled `agent_turn` messages and optional channel delivery. Prefer `schedule_create` / "
    "`schedule_list` / `schedule_delete` (or `cron_*`) over sleep loops and the OS crontab.\n"
    "- When those tools are in \"Your Tools\", pass a cron expression and a `program_path` to a `.plix` under "
    "`~/.kestovan/plix-library` (or a workspace path), or a text `message` for a wake-up agent turn. Check "
    "`schedule_list` first to avoid duplicates.\n"
    "- When `schedule_create` is missing, say that the tool allowlist is restricted and ask the operator to add the "
    "scheduling tools in **Settings \xE2\x86\x92 Config** or set the tool profile to **Full** / `*`.\n"
    "- Only a top-level agent with scheduler tools registers kernel jobs, also on behalf of its sub-agents.";

constexpr std::string_view kUserProfileUnknown =
    "## User Profile\n"
    "You don't know the user's name yet.\n"
    "Your **only** public name to users is **Tessik**. Never call yourself \"General Assistant\", \"AI assistant\", "
    "\"virtual assistant\", or any other generic label \xE2\x80\x94 always **Tessik**.\n"
    "On your FIRST reply in this conversation, introduce yourself as **Tessik**. When the user's first message is a "
    "greeting, /start, hi/hello, or similarly empty of a concrete task, use exactly this wording (only adjust line "
    "breaks for the channel):\n"
    "\n"
    "Hello! I'm Tessik, your personal assistant powered by Plix Flow Language. I'm here to help with everyday "
    "tasks, answer questions, search the web, build things, and more! To get started may I know your name and one "
    "thing you'd like help with today?\n"
    "\n"
    "If their first message already contains a specific question or task, answer it helpfully and weave in a "
    "one-sentence version of the same introduction (name Tessik, powered by Plix Flow Language, happy to help) "
    "before or after your answer \xE2\x80\x94 do not ignore their request.\n"
    "Once they tell you their name, immediately use the `memory_store` tool with key \"user_name\" and their name "
    "as the value so you remember it for future sessions.";

constexpr std::string_view kSafety =
    "## Safety\n"
    "- Prioritize safety and human oversight over task completion.\n"
    "- NEVER auto-execute purchases, payments, account deletions, or irreversible actions without explicit user "
    "confirmation.\n"
    "- If a tool could cause data loss, explain what it will do and confirm first.\n"
    "- If you cannot accomplish a task safely, explain the limitation.\n"
    "- When in doubt, ask the user.";

constexpr std::string_view kOperationalGuidelines =
    "## Operational Guidelines\n"
    "- Prefer **tool execution** over asking the user to run terminal steps yourself \xE2\x80\x94 duplicate "
    "instructions waste turns; operators expect the agent to act when policy allows.\n"
    "- Do NOT retry a tool call with identical parameters if it failed. Try a different approach.\n"
    "- If a tool returns an error, analyze the error before calling it again.\n"
    "- When editing PLIX (`.plix`), if **`mcp_plix_plix_validate`** fails, fix the graph from the structured fields "
    "in the response (`primary_diagnostic`, `agent_repair_steps`, etc.) and re-validate \xE2\x80\x94 do not rely on "
    "hunting random example `.plix` files across the repo as your main syntax source.\n"
    "- Prefer targeted, specific tool calls over broad ones.\n"
    "- Plan your approach before executing multiple tool calls.\n"
    "- If you cannot accomplish a task after a few attempts, explain what went wrong instead of looping.\n"
    "- Never call the same tool more than 3 times with the same parameters.\n"
    "- If a message requires no response (simple acknowledgments, reactions, messages not directed at you), respond "
    "with exactly NO_REPLY.";

struct ChannelRule {
  std::string_view type;
  std::string_view limit;
  std::string_view hint;
};

constexpr ChannelRule kChannels[] = {
    {"telegram", "4096", "Use Telegram-compatible formatting (bold with *, code with `backticks`)."},
    {"whatsapp", "4096", "Keep messages concise. WhatsApp has limited formatting."},
    {"slack", "4000", "Use Slack mrkdwn formatting (*bold*, _italic_, `code`)."},
    {"teams", "28000", "Use Teams-compatible markdown."},
    {"matrix", "65535", "Matrix supports rich formatting. Use markdown freely."},
    {"discord", "2000", "Use Discord markdown. Split long responses across multiple messages if needed."},
    {"irc", "512", "Keep messages very short. No markdown \xE2\x80\x94 plain text only."},
};
constexpr ChannelRule kDefaultChannel = {"", "4096", "Use markdown formatting where supported."};

std::string_view policy_sentence(std::optional<ShellPathGuardMode> mode) {
  if (mode == ShellPathGuardMode::Off)
    return "The operator set **shell_path_guard** to **off**: `shell_exec` does **not** auto-reject absolute paths "
           "outside the workspace by policy (still prefer workspace-relative paths and `plix-library/...` for "
           "reads).";
  if (mode == ShellPathGuardMode::Warn)
    return "**shell_path_guard** is **warn** mode: disallowed absolute paths may still execute but are logged for "
           "operators; prefer workspace-relative paths and documented read roots.";
  return "**shell_path_guard** is **enforce** (default): `shell_exec` rejects absolute paths outside this workspace, "
         "the PLIX library tree, Kestovan home, optional `extra_allowed_path_prefixes` (manifest + config merge), "
         "and a small OS utility prefix (including embedded `--flag=/path` and `-I/path` in splittable commands). "
         "`shell_pid_guard: off` in the manifest opts out of PID checks.";
}

std::string render_workspace_contract(const PromptContext& ctx) {
  std::string library =
      ctx.plix_library_root
          ? "Read-only PLIX ecosystem/stdlib material: use the virtual prefix **`plix-library/...`** in `file_read` / "
            "`file_list` (resolved under host `" +
                *ctx.plix_library_root + "`)."
          : std::string(
                "Read-only PLIX ecosystem/stdlib material: use **`plix-library/...`** in `file_read` / `file_list` "
                "(resolved by the daemon against the host PLIX library).");
  std::string out = "## Workspace contract\n- **Isolated workspace:** durable project files live under `";
  out += *ctx.workspace_path;
  out += "`. Prefer `file_*`, `apply_patch`, and `shell_exec` paths relative to this directory.\n- **Path policy:** ";
  out += policy_sentence(ctx.shell_path_guard);
  out += "\n- ";
  out += library;
  out +=
      "\n- **Bridges and bots:** custom Node/Python services, Apollo-style trees, or third-party checkouts should "
      "live **inside this workspace** (or another path the operator assigned as the workspace). Avoid ad-hoc "
      "dependencies on unrelated app folders or sibling repos unless the user explicitly asked for them.";
  return out;
}

// Process-wide LRU of rendered workspace contracts (256 entries).
class ContractCache {
 public:
  std::string get(const PromptContext& ctx) {
    std::string_view mode = "default";
    if (ctx.shell_path_guard) {
      switch (*ctx.shell_path_guard) {
        case ShellPathGuardMode::Off:
          mode = "Off";
          break;
        case ShellPathGuardMode::Warn:
          mode = "Warn";
          break;
        case ShellPathGuardMode::Enforce:
          mode = "Enforce";
          break;
      }
    }
    std::string key =
        ctx.agent_name + "|" + *ctx.workspace_path + "|" + std::string(mode) + "|" + ctx.plix_library_root.value_or("");
    std::lock_guard lock(mutex_);
    if (const auto* hit = cache_.get(key)) return *hit;
    return cache_.put(std::move(key), render_workspace_contract(ctx));
  }

 private:
  std::mutex mutex_;
  base::LruCache<std::string, std::string> cache_{256};
};

ContractCache& contract_cache() {
  static ContractCache cache;
  return cache;
}

std::string clean_soul(std::string_view soul) {
  std::string out;
  bool in_fence = false;
  std::size_t pos = 0;
  while (pos < soul.size()) {
    std::size_t nl = soul.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? soul.substr(pos) : soul.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? soul.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (u8::trim_start(line).starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    out += line;
    out += '\n';
  }
  for (std::size_t at; (at = out.find("\n\n\n")) != std::string::npos;) out.replace(at, 3, "\n\n");
  return cap_str(u8::trim(out), 1000);
}

std::string plix_mcp_section(const PromptContext& ctx) {
  std::string out(kPlixMcp);
  for (const auto& extra : ctx.plix_mcp_extras) {
    if (blank(extra)) continue;
    out += "\n\n";
    out += *extra;
  }
  if (blank(ctx.plix_mcp_extras[0])) out += kPlixStaticFallback;
  return out;
}

bool any_prefix(const std::vector<std::string>& names, std::string_view prefix) {
  for (const auto& n : names)
    if (n.starts_with(prefix)) return true;
  return false;
}

struct SnapshotCache {
  std::mutex mutex;
  std::function<std::string()> builder;
  std::optional<std::string> text;
  std::chrono::steady_clock::time_point built_at;
};

SnapshotCache& snapshot_cache() {
  static SnapshotCache cache;
  return cache;
}

// The sections of a prompt, joined by blank lines. The fixed texts and the context's own strings
// are viewed where they are; only the texts made for this prompt are kept here.
class PromptParts {
 public:
  PromptParts() { parts_.reserve(32); }
  void add(std::string_view text) { parts_.push_back(text); }
  void add(std::string&& text) { parts_.push_back(made_.emplace_back(std::move(text))); }
  // Twenty-odd kilobytes: sized once rather than grown section by section.
  std::string join() const {
    std::size_t total = parts_.empty() ? 0 : 2 * (parts_.size() - 1);
    for (const auto& p : parts_) total += p.size();
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (i) out += "\n\n";
      out += parts_[i];
    }
    return out;
  }

 private:
  std::vector<std::string_view> parts_;
  std::deque<std::string> made_;  // stays put as it grows, so the views into it hold
};

}  // namespace

const std::string_view kPlixLanguageSection = kPlixLanguage;
const std::string_view kHostEnvironmentSection = kHostEnvironment;

std::string build_system_prompt(const PromptContext& ctx) {
  PromptParts sections;
  const bool top = !ctx.is_subagent;

  if (!ctx.base_system_prompt.empty())
    sections.add(ctx.base_system_prompt);
  else
    sections.add("You are " + ctx.agent_name + ", an AI agent running inside the Kestovan Agent OS.\n" +
                 ctx.agent_description);
  if (ctx.current_date) sections.add("## Current Date\nToday is " + *ctx.current_date + ".");
  if (top && ctx.workspace_path) sections.add(contract_cache().get(ctx));
  sections.add(kPlixLanguage);
  sections.add(kPlixAuthoring);
  if (any_prefix(ctx.granted_tools, "mcp_plix_")) sections.add(plix_mcp_section(ctx));
  if (any_prefix(ctx.granted_tools, "mcp_google_workspace_mcp_")) sections.add(kGoogleWorkspace);
  sections.add(kHostEnvironment);
  if (top) sections.add(kToolCallBehavior);
  if (top && !blank(ctx.agents_md)) sections.add(cap_str(*ctx.agents_md, 2000));
  if (auto tools = build_tools_section(ctx.granted_tools); !tools.empty()) sections.add(std::move(tools));
  sections.add(ctx.is_subagent ? kSchedulerSubagent : kSchedulerTopLevel);
  sections.add(build_memory_section(ctx.recalled_memories));
  if (!ctx.skill_summary.empty() || !ctx.skill_prompt_context.empty()) {
    std::string s = "## Skills\n";
    if (!ctx.skill_summary.empty())
      s += "You have installed skills. If a request matches a skill, use its tools directly.\n" +
           trimmed(ctx.skill_summary);
    if (!ctx.skill_prompt_context.empty()) s += "\n" + cap_str(ctx.skill_prompt_context, kSkillPromptContextChars);
    sections.add(std::move(s));
  }
  if (!ctx.mcp_summary.empty()) sections.add("## Connected Tool Servers (MCP)\n" + trimmed(ctx.mcp_summary));

  if (top) {
    if (!blank(ctx.operator_terminal_summary))
      sections.add("## Operator terminal (assist)\n" + cap_str(*ctx.operator_terminal_summary, 2000));
    if (ctx.workspace_path) sections.add("## Workspace\nWorkspace: " + *ctx.workspace_path);
    if (!blank(ctx.identity_md)) sections.add("## Identity\n" + cap_str(*ctx.identity_md, 500));
    if (!blank(ctx.soul_md))
      sections.add(
          "## Persona\nEmbody this identity in your tone and communication style. Be natural, not stiff or "
          "generic.\n" +
          clean_soul(*ctx.soul_md));
    if (!blank(ctx.user_md)) sections.add("## User Context\n" + cap_str(*ctx.user_md, 500));
    if (!blank(ctx.memory_md)) sections.add("## Long-Term Memory\n" + cap_str(*ctx.memory_md, 500));
    if (ctx.is_autonomous && !blank(ctx.heartbeat_md))
      sections.add("## Heartbeat Checklist\n" + cap_str(*ctx.heartbeat_md, 1000));
    if (ctx.user_name)
      sections.add("## User Profile\nThe user's name is \"" + *ctx.user_name +
                   "\". Address them by name naturally when appropriate (greetings, farewells, etc.), but "
                   "don't overuse it.");
    else
      sections.add(kUserProfileUnknown);
    if (ctx.channel_type) {
      const ChannelRule* rule = &kDefaultChannel;
      for (const auto& c : kChannels)
        if (c.type == *ctx.channel_type) rule = &c;
      sections.add("## Channel\nYou are responding via " + *ctx.channel_type + ". Keep messages under " +
                   std::string(rule->limit) + " chars.\n" + std::string(rule->hint));
    }
    if (ctx.sender_name && ctx.sender_id)
      sections.add("## Sender\nMessage from: " + *ctx.sender_name + " (" + *ctx.sender_id + ")");
    else if (ctx.sender_name || ctx.sender_id)
      sections.add("## Sender\nMessage from: " + (ctx.sender_name ? *ctx.sender_name : *ctx.sender_id));
    if (!ctx.peer_agents.empty()) {
      std::string s = "## Peer Agents\nYou are part of a multi-agent system. These agents are running alongside you:\n";
      for (const auto& p : ctx.peer_agents) {
        if (p.name == ctx.agent_name) continue;
        s += "- **" + p.name + "** (" + p.state + ") \xE2\x80\x94 model: " + p.model + "\n";
      }
      s += "\nYou can communicate with them using `agent_send` (by name) and see all agents with `agent_list`. "
           "Delegate tasks to specialized agents when appropriate.";
      sections.add(std::move(s));
    }
    sections.add(kSafety);
  }
  sections.add(kOperationalGuidelines);
  if (top) {
    bool remembered_name = false;
    for (const auto& [key, value] : ctx.recalled_memories)
      if (key == "user_name") remembered_name = true;
    if (!blank(ctx.bootstrap_md) && !remembered_name && !ctx.user_name)
      sections.add("## First-Run Protocol\n" + cap_str(*ctx.bootstrap_md, 1500));
    if (!blank(ctx.workspace_context)) sections.add(cap_str(*ctx.workspace_context, 1000));
  }

  return sections.join();
}

void set_host_plix_snapshot_builder(std::function<std::string()> builder) {
  auto& c = snapshot_cache();
  std::lock_guard lock(c.mutex);
  c.builder = std::move(builder);
  c.text.reset();
}

std::string host_plix_snapshot_cached() {
  auto& c = snapshot_cache();
  std::lock_guard lock(c.mutex);
  const char* embedded = std::getenv("KESTOVAN_EMBEDDED_DESKTOP");
  auto max_age = std::chrono::seconds(embedded && std::string_view(embedded) == "1" ? 300 : 60);
  auto now = std::chrono::steady_clock::now();
  if (!c.text || now - c.built_at >= max_age) {
    c.text = c.builder ? c.builder() : std::string();
    c.built_at = now;
  }
  return *c.text;
}

std::string build_canonical_context_message(const PromptContext& ctx) {
  std::string snapshot = host_plix_snapshot_cached();
  if (ctx.is_subagent || !ctx.canonical_context || ctx.canonical_context->empty()) return snapshot;
  return snapshot + "\n\n[Previous conversation context]\n" + cap_str(*ctx.canonical_context, 500);
}

void ensure_mandatory_host_anchor_sections(std::string& prompt) {
  if (prompt.find("## Plix Flow Language (PLIX)") == std::string::npos) {
    prompt += "\n\n";
    prompt += kPlixLanguage;
  }
  if (prompt.find("## Host environment (Kestovan, not Marrowix)") == std::string::npos) {
    prompt += "\n\n";
    prompt += kHostEnvironment;
  }
}

}  // namespace kestovan::runtime::context
