#pragma once
// The turn's append to an agent's canonical session when the caller needs only to know that
// it landed: a list this process stored is extended in place rather than read back whole.

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/error.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::memory::detail {

std::expected<void, types::DuskwellError> append_canonical_messages(base::SqlitePool& pool,
                                                                    const types::AgentId& agent_id,
                                                                    const std::vector<types::Message>& messages,
                                                                    std::optional<std::size_t> compaction_threshold);

}  // namespace kestovan::memory::detail
