#pragma once
// The failure-recall memory block: the agent's past failures that resemble the user's query,
// as a segment the compiler can place in the prompt.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plix/context_compiler/segment.hpp"

namespace plix::context_compiler {

// What the block needs of the agent's graph memory and the learning loops; the graph store
// adapter implements it.
class FailureRecallStore {
 public:
  virtual ~FailureRecallStore() = default;
  // The full-text failure search of the agent's graph store, at most `limit` nodes, each
  // turned into a hit (nothing for a node that is no failure).
  virtual std::expected<std::vector<std::optional<FailureRecallHit>>, std::string> search_failures_fts_for_agent(
      std::string_view agent_id, std::string_view query, std::size_t limit) const = 0;
  // The Markdown prevention block under "### <title>"; empty for no hits.
  virtual std::string format_failure_prevention_block(std::string_view title,
                                                      const std::vector<FailureRecallHit>& hits) const = 0;
};

namespace failure_recall {

// A MemoryBlock segment named "failure_recall_fts", or nothing when the query or agent id is
// blank, the search fails or finds no failure.
std::optional<Segment> memory_block_for_user_query(const FailureRecallStore& store, std::string_view agent_id,
                                                   std::string_view user_query, std::size_t limit);

}  // namespace failure_recall

}  // namespace plix::context_compiler
