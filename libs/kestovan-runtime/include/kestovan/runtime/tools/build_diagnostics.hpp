#pragma once
// Two optional supplements of the agent loop, each switched on by an environment variable
// ("1", "true", "yes" or "on", trimmed and case-blind) read at every call:
//  - after an iteration of tool calls, the errors of a cargo/rustc or tsc build that shell_exec
//    printed, as a short list with file and line (KESTOVAN_ATTACH_CARGO_DIAGNOSTICS,
//    KESTOVAN_ATTACH_TYPESCRIPT_DIAGNOSTICS);
//  - once per turn, the payload an external editor left in the kernel's shared memory under
//    "kestovan:editor_bridge:<agent id>", put in front of the latest user message and cleared
//    (KESTOVAN_EDITOR_BRIDGE_INJECT, with an age limit in KESTOVAN_EDITOR_BRIDGE_MAX_AGE_SEC).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/context/context_budget.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::tools {

struct BuildDiagnostic {
  std::string message;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  friend bool operator==(const BuildDiagnostic&, const BuildDiagnostic&) = default;
};

inline constexpr std::size_t kMaxListedDiagnostics = 40;
inline constexpr std::size_t kEditorSelectionMaxChars = 8000;

// Appends a cargo block, then a TypeScript block, for the shell_exec results among `blocks`
// that look like build output; without a budget the blocks are not capped.
void maybe_append_diagnostic_supplements(std::vector<types::ContentBlock>& blocks,
                                         const std::optional<context::ContextBudget>& budget);

std::vector<BuildDiagnostic> parse_cargo_rustc_output(std::string_view text);
std::vector<BuildDiagnostic> parse_typescript_compiler_output(std::string_view text);
std::string format_diagnostics_block(std::string_view header, const std::vector<BuildDiagnostic>& diagnostics);
std::string truncate_diagnostic_supplement(std::string_view text, const std::optional<context::ContextBudget>& budget);

// Consumes the agent's editor payload (whatever it holds) and shows a usable one in front of
// the latest user message. Does nothing when the switch is off or there is no kernel.
void inject_editor_bridge_from_kernel(std::vector<types::Message>& messages, KernelHandle* kernel,
                                      const types::AgentId& agent_id);

bool truthy_env(const char* name);
// Milliseconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t now_unix_ms();

}  // namespace kestovan::runtime::tools
