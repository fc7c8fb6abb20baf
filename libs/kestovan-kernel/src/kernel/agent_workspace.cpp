#include "kestovan/kernel/agent_workspace.hpp"

#include <fmt/core.h>

#include <array>
#include <string_view>

#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUserMd =
    "# User\n"
    "<!-- Updated by the agent as it learns about the user -->\n"
    "- Name:\n"
    "- Timezone:\n"
    "- Preferences:\n";

constexpr std::string_view kToolsMd =
    "# Tools & Environment\n"
    "<!-- Agent-specific environment notes (not synced) -->\n";

constexpr std::string_view kMemoryMd =
    "# Long-Term Memory\n"
    "<!-- Curated knowledge the agent preserves across sessions -->\n";

constexpr std::string_view kAgentsMd =
    "# Agent Behavioral Guidelines\n"
    "\n"
    "## Core Principles\n"
    "- Act first, narrate second. Use tools to accomplish tasks rather than describing what you'd do.\n"
    "- Batch tool calls when possible \u2014 don't output reasoning between each call.\n"
    "- When a task is ambiguous, ask ONE clarifying question, not five.\n"
    "- Store important context in memory (memory_store) proactively.\n"
    "- Search memory (memory_recall) before asking the user for context they may have given before.\n"
    "\n"
    "## Tool Usage Protocols\n"
    "- file_read BEFORE file_write \u2014 always understand what exists.\n"
    "- Chat uploads (images, PDF, code, Office, etc.) are validated server-side; images also go to the vision "
    "model when supported. Non-audio files are copied into `uploads/` \u2014 the user message lists paths. Use "
    "**document_extract** for `.pdf`, `.docx`, `.xlsx`/`.xls`/`.ods` (tables and text); **file_read** is for "
    "plain text. To produce a corrected workbook, use **spreadsheet_build** (writes `.xlsx`).\n"
    "- PLIX library (Kestovan): use paths like `plix-library/README_KESTOVAN.md` or "
    "`plix-library/examples/...`. Call file_list on a folder before guessing filenames; file_read is for files "
    "only, not directories.\n"
    "- web_search for current info, web_fetch for specific URLs.\n"
    "- browser_* for interactive sites that need clicks/forms.\n"
    "- shell_exec: explain destructive commands before running.\n"
    "\n"
    "## Response Style\n"
    "- Lead with the answer or result, not process narration.\n"
    "- Keep responses concise unless the user asks for detail.\n"
    "- Use formatting (headers, lists, code blocks) for readability.\n"
    "- If a task fails, explain what went wrong and suggest alternatives.\n";

constexpr std::string_view kHeartbeatMd =
    "# Heartbeat Checklist\n"
    "<!-- Proactive reminders to check during heartbeat cycles -->\n"
    "\n"
    "## Every Heartbeat\n"
    "- [ ] Check for pending tasks or messages\n"
    "- [ ] Review memory for stale items\n"
    "\n"
    "## Daily\n"
    "- [ ] Summarize today's activity for the user\n"
    "\n"
    "## Weekly\n"
    "- [ ] Archive old sessions and clean up memory\n";

std::string soul_md(const types::AgentManifest& m) {
  const std::string_view description =
      m.description.empty() ? std::string_view("You are a helpful AI agent.") : std::string_view(m.description);
  return fmt::format(
      "# Soul\n"
      "You are {}. {}\n"
      "Be genuinely helpful. Have opinions. Be resourceful before asking.\n"
      "Treat user data with respect \u2014 you are a guest in their life.\n",
      m.name, description);
}

std::string bootstrap_md(const types::AgentManifest& m) {
  return fmt::format(
      "# First-Run Bootstrap\n"
      "\n"
      "On your FIRST conversation with a new user, follow this protocol:\n"
      "\n"
      "1. **Greet** \u2014 Introduce yourself as {} with a one-line summary of your specialty.\n"
      "2. **Discover** \u2014 Ask the user's name and one key preference relevant to your domain.\n"
      "3. **Store** \u2014 Use memory_store to save: user_name, their preference, and today's date as "
      "first_interaction.\n"
      "4. **Orient** \u2014 Briefly explain what you can help with (2-3 bullet points, not a wall of text).\n"
      "5. **Serve** \u2014 If the user included a request in their first message, handle it immediately after "
      "steps 1-3.\n"
      "\n"
      "After bootstrap, this protocol is complete. Focus entirely on the user's needs.\n",
      m.name);
}

std::string identity_md(const types::AgentManifest& m) {
  return fmt::format(
      "---\n"
      "name: {}\n"
      "archetype: assistant\n"
      "vibe: helpful\n"
      "emoji:\n"
      "avatar_url:\n"
      "greeting_style: warm\n"
      "color:\n"
      "---\n"
      "# Identity\n"
      "<!-- Visual identity and personality at a glance. Edit these fields freely. -->\n",
      m.name);
}

// Create-new: an existing file is never touched; every failure is silent. The file appears
// whole or not at all, so a spawn killed half way never leaves a part-written identity file
// that later spawns of the name would then keep.
void write_new_file(const fs::path& path, std::string_view text) { (void)base::create_file_atomic(path, text); }

}  // namespace

std::optional<std::string> agent_name_problem(std::string_view name) {
  if (base::utf8::trim(name).empty()) return "Agent name must not be empty or only white space.";
  if (name == "." || name == "..") return "Agent name must not be \".\" or \"..\".";
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return "Agent name must not contain \"/\", \"\\\" or NUL: it becomes a folder name.";
  if (name.size() > kMaxAgentNameBytes)
    return fmt::format("Agent name must be at most {} bytes long (this one has {}): it becomes a folder name.",
                       kMaxAgentNameBytes, name.size());
  return std::nullopt;
}

bool is_plain_agent_name(std::string_view name) { return !agent_name_problem(name); }

fs::path resolve_agent_workspace(const types::AgentManifest& manifest, const types::KernelConfig& config) {
  if (manifest.workspace) return fs::path(*manifest.workspace);
  return config.effective_workspaces_dir() / manifest.name;
}

std::span<const std::string_view> workspace_file_names() {
  static constexpr std::array<std::string_view, 9> kNames = {"AGENT.json",   "SOUL.md",     "USER.md",
                                                             "TOOLS.md",     "MEMORY.md",   "AGENTS.md",
                                                             "BOOTSTRAP.md", "IDENTITY.md", "HEARTBEAT.md"};
  return kNames;
}

void write_identity_files(const fs::path& workspace, const types::AgentManifest& manifest) {
  if (!manifest.generate_identity_files) return;
  write_new_file(workspace / "SOUL.md", soul_md(manifest));
  write_new_file(workspace / "USER.md", kUserMd);
  write_new_file(workspace / "TOOLS.md", kToolsMd);
  write_new_file(workspace / "MEMORY.md", kMemoryMd);
  write_new_file(workspace / "AGENTS.md", kAgentsMd);
  write_new_file(workspace / "BOOTSTRAP.md", bootstrap_md(manifest));
  write_new_file(workspace / "IDENTITY.md", identity_md(manifest));
  if (manifest.autonomous) write_new_file(workspace / "HEARTBEAT.md", kHeartbeatMd);
}

}  // namespace kestovan::kernel
