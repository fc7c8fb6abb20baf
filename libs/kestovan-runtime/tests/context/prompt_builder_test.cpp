#include "kestovan/runtime/context/prompt_builder.hpp"

#include <gtest/gtest.h>

#include "kestovan/runtime/context/prompt_sections.hpp"

namespace ctx = kestovan::runtime::context;

namespace {

// The "## " headings of a prompt, in order (a section's first line, plus headed sub-parts).
std::vector<std::string> headings(const std::string& prompt) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < prompt.size()) {
    std::size_t nl = prompt.find('\n', pos);
    std::string line = prompt.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.starts_with("## ")) out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

ctx::PromptContext full_context() {
  ctx::PromptContext c;
  c.agent_name = "researcher";
  c.agent_description = "Finds things out.";
  c.granted_tools = {"file_read", "web_search", "mcp_plix_plix_run", "mcp_google_workspace_mcp_gmail_search"};
  c.recalled_memories = {{"user_name", "Ada"}};
  c.skill_summary = "  - summarize: short summaries  ";
  c.skill_prompt_context = "Use the summarize skill for long pages.";
  c.mcp_summary = " plix (12 tools) ";
  c.workspace_path = "/home/ada/.kestovan/workspaces/researcher";
  c.soul_md = "Curious and precise.\n```\ncode\n```\n\n\n\nWarm.";
  c.user_md = "Ada likes short answers.";
  c.memory_md = "Project: orbit.";
  c.canonical_context = "Earlier we talked about orbits.";
  c.user_name = "Ada";
  c.channel_type = "telegram";
  c.agents_md = "Follow the house rules.";
  c.bootstrap_md = "Ask for the user's name.";
  c.workspace_context = "## Workspace Context\nA CMake project.";
  c.identity_md = "I am the researcher.";
  c.heartbeat_md = "Check the inbox.";
  c.peer_agents = {{"researcher", "Running", "m1"}, {"writer", "Running", "claude-sonnet"}};
  c.current_date = "Saturday, December 19, 2026 (2026-12-19 03:40 UTC)";
  c.sender_id = "42";
  c.sender_name = "Ada L.";
  c.plix_mcp_extras = {std::string("digest: http.get"), std::nullopt, std::string("  "), std::string("note")};
  c.operator_terminal_summary = "Terminal idle.";
  c.is_autonomous = true;
  return c;
}

TEST(SystemPrompt, PlainAssistantSections) {
  ctx::PromptContext c;
  c.agent_name = "assistant";
  c.agent_description = "General helper.";
  std::string p = ctx::build_system_prompt(c);
  EXPECT_TRUE(
      p.starts_with("You are assistant, an AI agent running inside the Kestovan Agent OS.\nGeneral helper.\n\n"));
  std::vector<std::string> expected = {"## Plix Flow Language (PLIX)",
                                       "## PLIX authoring (workflows)",
                                       "## Host environment (Kestovan, not Marrowix)",
                                       "## Tool Call Behavior",
                                       "## Kestovan kernel scheduler (recurring / timed work)",
                                       "## Memory",
                                       "## User Profile",
                                       "## Safety",
                                       "## Operational Guidelines"};
  EXPECT_EQ(headings(p), expected);
  EXPECT_TRUE(p.ends_with("respond with exactly NO_REPLY."));
}

TEST(SystemPrompt, FullAgentSectionsInFixedOrder) {
  std::string p = ctx::build_system_prompt(full_context());
  std::vector<std::string> expected = {"## Current Date",
                                       "## Workspace contract",
                                       "## Plix Flow Language (PLIX)",
                                       "## PLIX authoring (workflows)",
                                       "## PLIX MCP tools (granted)",
                                       "## Google Workspace MCP tools (granted)",
                                       "## Host environment (Kestovan, not Marrowix)",
                                       "## Tool Call Behavior",
                                       "## Your Tools",
                                       "## Kestovan kernel scheduler (recurring / timed work)",
                                       "## Memory",
                                       "## Skills",
                                       "## Connected Tool Servers (MCP)",
                                       "## Operator terminal (assist)",
                                       "## Workspace",
                                       "## Identity",
                                       "## Persona",
                                       "## User Context",
                                       "## Long-Term Memory",
                                       "## Heartbeat Checklist",
                                       "## User Profile",
                                       "## Channel",
                                       "## Sender",
                                       "## Peer Agents",
                                       "## Safety",
                                       "## Operational Guidelines",
                                       "## Workspace Context"};
  EXPECT_EQ(headings(p), expected);
  EXPECT_NE(p.find("\n\nFollow the house rules.\n\n## Your Tools"), std::string::npos);
  EXPECT_NE(p.find("## Skills\nYou have installed skills. If a request matches a skill, use its tools directly.\n"
                   "- summarize: short summaries\nUse the summarize skill for long pages.\n\n"),
            std::string::npos);
  EXPECT_NE(p.find("## Connected Tool Servers (MCP)\nplix (12 tools)\n\n"), std::string::npos);
  EXPECT_NE(p.find("## Persona\nEmbody this identity in your tone and communication style. Be natural, not stiff or "
                   "generic.\nCurious and precise.\n\nWarm.\n\n"),
            std::string::npos);
  EXPECT_NE(p.find("## User Profile\nThe user's name is \"Ada\". Address them by name naturally when appropriate "
                   "(greetings, farewells, etc.), but don't overuse it.\n\n"),
            std::string::npos);
  EXPECT_NE(p.find("## Channel\nYou are responding via telegram. Keep messages under 4096 chars.\nUse "
                   "Telegram-compatible formatting (bold with *, code with `backticks`).\n\n"),
            std::string::npos);
  EXPECT_NE(p.find("## Sender\nMessage from: Ada L. (42)\n\n"), std::string::npos);
  EXPECT_NE(p.find("## Peer Agents\nYou are part of a multi-agent system. These agents are running alongside you:\n"
                   "- **writer** (Running) \xE2\x80\x94 model: claude-sonnet\n\nYou can communicate"),
            std::string::npos);
  // Extras follow the fixed PLIX MCP text; blank ones are skipped; a digest means no fallback.
  EXPECT_NE(p.find("not tools.\n\ndigest: http.get\n\nnote\n\n## Google Workspace"), std::string::npos);
  EXPECT_EQ(p.find("Fallback (static)"), std::string::npos);
  // The remembered name and the known user name both suppress the first-run protocol.
  EXPECT_EQ(p.find("## First-Run Protocol"), std::string::npos);
}

TEST(SystemPrompt, SubagentKeepsOnlyItsRows) {
  auto c = full_context();
  c.is_subagent = true;
  std::string p = ctx::build_system_prompt(c);
  std::vector<std::string> expected = {"## Current Date",
                                       "## Plix Flow Language (PLIX)",
                                       "## PLIX authoring (workflows)",
                                       "## PLIX MCP tools (granted)",
                                       "## Google Workspace MCP tools (granted)",
                                       "## Host environment (Kestovan, not Marrowix)",
                                       "## Your Tools",
                                       "## Kernel scheduling (subagent)",
                                       "## Memory",
                                       "## Skills",
                                       "## Connected Tool Servers (MCP)",
                                       "## Operational Guidelines"};
  EXPECT_EQ(headings(p), expected);
  EXPECT_EQ(ctx::build_canonical_context_message(c), ctx::host_plix_snapshot_cached());
}

TEST(SystemPrompt, FixedTextsAreExact) {
  EXPECT_EQ(ctx::kHostEnvironmentSection.size(), 585u);
  ctx::PromptContext c;
  std::string p = ctx::build_system_prompt(c);
  auto profile = p.find("## User Profile\nYou don't know the user's name yet.");
  ASSERT_NE(profile, std::string::npos);
  auto end = p.find("\n\n## Safety", profile);
  EXPECT_EQ(end - profile, 1156u);
  c.granted_tools = {"mcp_google_workspace_mcp_"};
  p = ctx::build_system_prompt(c);
  auto gw = p.find("## Google Workspace MCP tools (granted)");
  ASSERT_NE(gw, std::string::npos);
  EXPECT_EQ(p.find("\n\n## Host environment", gw) - gw, 692u);
}

TEST(SystemPrompt, EdgeRules) {
  ctx::PromptContext c;
  c.base_system_prompt = "   ";
  c.granted_tools = {"mcp_plix"};
  c.channel_type = "Telegram";
  c.sender_id = "7";
  c.peer_agents = {{"", "Running", "m"}};
  c.bootstrap_md = "Say hi.";
  c.soul_md = "```\nonly code\n```";
  std::string p = ctx::build_system_prompt(c);
  EXPECT_TRUE(p.starts_with("   \n\n"));
  EXPECT_EQ(p.find("## PLIX MCP tools"), std::string::npos);
  EXPECT_NE(p.find("Keep messages under 4096 chars.\nUse markdown formatting where supported."), std::string::npos);
  EXPECT_NE(p.find("## Sender\nMessage from: 7\n\n"), std::string::npos);
  EXPECT_NE(p.find("running alongside you:\n\nYou can communicate"), std::string::npos);
  EXPECT_NE(p.find("## First-Run Protocol\nSay hi."), std::string::npos);
  EXPECT_NE(p.find("Be natural, not stiff or generic.\n\n\n## User Profile"), std::string::npos);

  c.granted_tools = {"mcp_plix_plix_run"};
  p = ctx::build_system_prompt(c);
  EXPECT_NE(p.find("not tools.\n\n**Fallback (static)**"), std::string::npos);
}

TEST(SystemPrompt, WorkspaceContractFollowsPolicy) {
  ctx::PromptContext c;
  c.agent_name = "a";
  c.workspace_path = "/w";
  std::string enforce = ctx::build_system_prompt(c);
  EXPECT_NE(enforce.find("**shell_path_guard** is **enforce** (default)"), std::string::npos);
  EXPECT_NE(enforce.find("(resolved by the daemon against the host PLIX library)"), std::string::npos);
  c.shell_path_guard = kestovan::types::ShellPathGuardMode::Warn;
  c.plix_library_root = "/lib";
  std::string warn = ctx::build_system_prompt(c);
  EXPECT_NE(warn.find("**shell_path_guard** is **warn** mode"), std::string::npos);
  EXPECT_NE(warn.find("(resolved under host `/lib`)"), std::string::npos);
  // The cache keys on the policy: going back gives the enforce text again.
  c.shell_path_guard.reset();
  c.plix_library_root.reset();
  EXPECT_EQ(ctx::build_system_prompt(c), enforce);
}

TEST(SystemPrompt, CanonicalMessageAndAnchors) {
  ctx::set_host_plix_snapshot_builder([] { return std::string("[PLIX host snapshot]"); });
  ctx::PromptContext c;
  EXPECT_EQ(ctx::build_canonical_context_message(c), "[PLIX host snapshot]");
  c.canonical_context = std::string(501, 'x');
  EXPECT_EQ(ctx::build_canonical_context_message(c),
            "[PLIX host snapshot]\n\n[Previous conversation context]\n" + std::string(500, 'x') + "...");
  ctx::set_host_plix_snapshot_builder(nullptr);

  std::string empty;
  ctx::ensure_mandatory_host_anchor_sections(empty);
  EXPECT_EQ(empty,
            "\n\n" + std::string(ctx::kPlixLanguageSection) + "\n\n" + std::string(ctx::kHostEnvironmentSection));
  std::string has = "## Plix Flow Language (PLIX)\n## Host environment (Kestovan, not Marrowix)";
  ctx::ensure_mandatory_host_anchor_sections(has);
  EXPECT_EQ(has, "## Plix Flow Language (PLIX)\n## Host environment (Kestovan, not Marrowix)");
}

}  // namespace
