// Guidance after a tool round with failures: on a first occurrence a note that forbids
// inventing results (with at most one targeted hint for known failure texts, or the
// missing-parameter note), on an identical repeat a note to change method, then silence.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "kestovan/types/message.hpp"

namespace kestovan::runtime::agent_loop {

// One per turn, owned by the loop; never stored.
class ToolErrorTracker {
 public:
  // `blocks` are the round's result blocks; `approval_denied` counts the failed results that
  // were refused human approvals. Updates the tracker on every call.
  std::optional<std::string> compute_guidance(std::span<const types::ContentBlock> blocks, std::size_t approval_denied);

  const std::optional<std::string>& last_signature() const { return last_signature_; }
  std::size_t consecutive_count() const { return consecutive_count_; }

 private:
  std::optional<std::string> last_signature_;
  std::size_t consecutive_count_ = 0;
};

}  // namespace kestovan::runtime::agent_loop
