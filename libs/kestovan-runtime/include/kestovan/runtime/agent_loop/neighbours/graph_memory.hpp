#pragma once
// PLACEHOLDER interface of the agent's graph-memory writer (graph memory store and writer
// libraries), with only the operations the loop-support functions call. The real writer
// implements it; swap the declarations for the real ones once those libraries exist.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/uuid.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::runtime::agent_loop {

// Provenance of one write notice; passed through unread.
using GraphMemoryWriteProvenance = types::GraphMemoryWriteProvenance;

// Called by the writer after each write: agent id, change kind, provenance.
using GraphMemoryWriteHook =
    std::shared_ptr<const std::function<void(std::string, std::string, std::optional<GraphMemoryWriteProvenance>)>>;

// The result of one procedural-pattern upsert; the loop only counts these.
struct PatternUpsertOutcome {
  base::Uuid node_id;
  bool created = false;
};

class GraphMemoryWriter {
 public:
  virtual ~GraphMemoryWriter() = default;

  // The agent id as a hyphenated UUID text.
  virtual std::string agent_id() const = 0;

  // Writes a semantic fact node and fires the hook "fact_extracted"; never fails.
  virtual boost::asio::awaitable<void> record_fact_with_tags(std::string text, std::vector<std::string> tags,
                                                             std::optional<std::string> project_id, base::Uuid id,
                                                             float confidence) = 0;

  // Updates the agent's pattern with the same tool sequence or writes a new one; nothing when
  // nothing could be written.
  virtual boost::asio::awaitable<std::optional<PatternUpsertOutcome>> record_pattern_with_outcome(
      std::string name, std::vector<std::string> tool_sequence, std::optional<std::string> trace_id,
      std::optional<std::string> project_id, float outcome_score) = 0;

  // Calls the write hook, when there is one; never fails.
  virtual void fire_write_hook(std::string kind, std::optional<nlohmann::json> payload) = 0;

  // Takes the graph mutex (waiting while another writer holds it) and writes one episode node
  // with a new random id and the current time: the new id or the store's error text.
  virtual boost::asio::awaitable<std::expected<base::Uuid, std::string>> write_episode(
      std::vector<std::string> tools, std::optional<std::string> delegation_target,
      std::optional<nlohmann::json> trace_event) = 0;
};

}  // namespace kestovan::runtime::agent_loop
