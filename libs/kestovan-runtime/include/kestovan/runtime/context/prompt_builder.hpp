#pragma once
// The system prompt of an agent turn: fixed Markdown sections in a fixed order, each present
// or absent by its own rule, joined by one blank line.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::runtime::context {

struct PeerAgent {
  std::string name;
  std::string state;
  std::string model;
};

// The skills' prompt texts go into the prompt cut to this many characters.
inline constexpr std::size_t kSkillPromptContextChars = 2000;

struct PromptContext {
  std::string agent_name;
  std::string agent_description;
  std::string base_system_prompt;
  std::vector<std::string> granted_tools;
  std::vector<std::pair<std::string, std::string>> recalled_memories;
  std::string skill_summary;
  std::string skill_prompt_context;
  std::string mcp_summary;
  std::optional<std::string> workspace_path;
  std::optional<std::string> plix_library_root;
  std::optional<std::string> soul_md;
  std::optional<std::string> user_md;
  std::optional<std::string> memory_md;
  std::optional<std::string> canonical_context;
  std::optional<std::string> user_name;
  std::optional<std::string> channel_type;
  std::optional<std::string> agents_md;
  std::optional<std::string> bootstrap_md;
  std::optional<std::string> workspace_context;
  std::optional<std::string> identity_md;
  std::optional<std::string> heartbeat_md;
  std::vector<PeerAgent> peer_agents;
  std::optional<std::string> current_date;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  // The live PLIX capabilities digest first, then three further session notes.
  std::array<std::optional<std::string>, 4> plix_mcp_extras;
  std::optional<std::string> operator_terminal_summary;
  bool is_subagent = false;
  bool is_autonomous = false;
  std::optional<types::ShellPathGuardMode> shell_path_guard;
};

std::string build_system_prompt(const PromptContext& ctx);
std::string build_canonical_context_message(const PromptContext& ctx);
// Appends the PLIX and host-environment sections to a prompt that lacks their headings.
void ensure_mandatory_host_anchor_sections(std::string& prompt);

// The fixed sections, exposed for the anchors check and for tests.
extern const std::string_view kPlixLanguageSection;
extern const std::string_view kHostEnvironmentSection;

// The host PLIX snapshot carried by the canonical-context message. The toolchain host
// installs its builder; the text is cached for 60 s (300 s in the embedded desktop).
void set_host_plix_snapshot_builder(std::function<std::string()> builder);
std::string host_plix_snapshot_cached();

}  // namespace kestovan::runtime::context
