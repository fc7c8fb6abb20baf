#pragma once
// PLACEHOLDER interfaces of the learning loops: the turn's learning recorder and the tool-name
// tagger, with only what the loop-support functions call. Swap them for the real ones once the
// learning library exists.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"

namespace kestovan::runtime::agent_loop {

// Built by the loop from the optional graph-memory writer, the learning policy and the memory
// project id. Every recording is best effort: it logs its own failures.
class LearningRecorder {
 public:
  virtual ~LearningRecorder() = default;

  virtual std::shared_ptr<GraphMemoryWriter> graph_writer() const = 0;
  virtual std::optional<std::string> memory_project_id() const = 0;
  // The policy's first learning switch: set, the PLIX MCP facts of a tool result are not
  // written (which switch this is belongs to the learning loops).
  virtual bool first_learning_switch_set() const = 0;

  // A failure node for a failed tool execution; `source` and `mcp_tool` label PLIX MCP ones.
  virtual boost::asio::awaitable<void> record_tool_execution_failure_with_source(
      const memory::Session& session, std::string tool_name, std::string error, std::optional<std::string> source,
      std::optional<std::string> mcp_tool) = 0;

  // A graph-validation failure node for a failed in-process engine turn.
  virtual boost::asio::awaitable<void> record_plix_runtime_graph_validation_failure(const memory::Session& session,
                                                                                    std::string error) = 0;
};

// A semantic tag of a tool name.
struct SemanticTag {
  std::string value;
  std::string tag_namespace;  // "tool" for tool names
  float confidence = 1.0f;
};

inline constexpr std::string_view kToolTagNamespace = "tool";

// Folds a tool name (trimmed, lower-cased, aliases joined) onto its canonical tag.
class ToolNameTagger {
 public:
  virtual ~ToolNameTagger() = default;
  virtual SemanticTag map_tool_name(std::string_view name) const = 0;
};

}  // namespace kestovan::runtime::agent_loop
