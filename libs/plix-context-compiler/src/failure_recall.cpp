#include "plix/context_compiler/failure_recall.hpp"

#include <algorithm>

#include "kestovan/base/utf8.hpp"

namespace plix::context_compiler::failure_recall {

namespace utf8 = kestovan::base::utf8;

std::optional<Segment> memory_block_for_user_query(const FailureRecallStore& store, std::string_view agent_id,
                                                   std::string_view user_query, std::size_t limit) {
  const std::string_view query = utf8::trim(user_query);
  if (query.empty() || utf8::trim(agent_id).empty()) return std::nullopt;
  const std::string_view q = utf8::take_chars(query, 240);
  const std::size_t n = std::clamp<std::size_t>(limit, 1, 20);

  auto nodes = store.search_failures_fts_for_agent(agent_id, q, n);
  if (!nodes) return std::nullopt;
  std::vector<FailureRecallHit> hits;
  for (auto& hit : *nodes)
    if (hit) hits.push_back(std::move(*hit));
  if (hits.empty()) return std::nullopt;

  std::string block = store.format_failure_prevention_block("Failure recall (compose)", hits);
  if (utf8::trim(block).empty()) return std::nullopt;

  Segment s;
  s.content = std::move(block);
  s.name = "failure_recall_fts";
  s.turn_age = 0;
  s.importance = 1.0f;
  s.role = kRoleSystem;
  s.kind = SegmentKind::MemoryBlock;
  return s;
}

}  // namespace plix::context_compiler::failure_recall
