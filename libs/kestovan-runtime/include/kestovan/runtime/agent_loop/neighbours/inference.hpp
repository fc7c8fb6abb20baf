#pragma once
// What the sticky-workflow commands use of the inference-service client: the sticky record
// and the check of tool names against a default tool patch.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/types/tool.hpp"
#include "tessik/provider_api/records.hpp"

namespace kestovan::runtime::agent_loop {

// A session pinned to the tool set that was available when it was switched on.
using WorkflowStickyState = tessik::provider_api::WorkflowStickyState;

class InferToolPatch {
 public:
  virtual ~InferToolPatch() = default;
  // Builds the registry-only request from the agent's tools and resolves the default tool
  // patch against it: the names of the available tools, or the resolution's error text.
  virtual std::expected<std::vector<std::string>, std::string> default_patch_allowlist(
      std::span<const types::ToolDefinition> tools) const = 0;
};

}  // namespace kestovan::runtime::agent_loop
