#pragma once
// PLACEHOLDER records and interface of the inference-service client, with only what the
// sticky-workflow commands use. Swap them for the real ones once that client exists.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

// A session pinned to the tool set that was available when it was switched on.
struct WorkflowStickyState {
  bool enabled = false;
  std::vector<std::string> tool_names;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> expires_at_unix_ms;
  bool clear_on_plain_chat = false;

  static constexpr std::string_view record_name = "WorkflowStickyState";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &WorkflowStickyState::enabled).required(),
                          base::field("tool_names", &WorkflowStickyState::tool_names).required(),
                          base::field("reason", &WorkflowStickyState::reason).omit_if_absent(),
                          base::field("expires_at_unix_ms", &WorkflowStickyState::expires_at_unix_ms).omit_if_absent(),
                          base::field("clear_on_plain_chat", &WorkflowStickyState::clear_on_plain_chat).required());
  friend bool operator==(const WorkflowStickyState&, const WorkflowStickyState&) = default;
};

class InferToolPatch {
 public:
  virtual ~InferToolPatch() = default;
  // Builds the registry-only request from the agent's tools and resolves the default tool
  // patch against it: the names of the available tools, or the resolution's error text.
  virtual std::expected<std::vector<std::string>, std::string> default_patch_allowlist(
      std::span<const types::ToolDefinition> tools) const = 0;
};

}  // namespace kestovan::runtime::agent_loop
