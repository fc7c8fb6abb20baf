#pragma once
// Values the streaming turn shares with the run control beside it and with its tests.

#include <cstdint>
#include <string_view>

#include "kestovan/memory/session.hpp"

namespace kestovan::kernel {

inline constexpr std::string_view kAgentRunCancelled = "Agent run cancelled";
// A session this large after a streaming turn (more than 140,000 estimated tokens) is
// compacted behind the turn.
inline constexpr std::uint64_t kPostLoopCompactionBytes = 560004;

// Text length of every message plus 16 each: the size the post-loop compaction measures.
std::uint64_t streaming_session_bytes(const memory::Session& session);

}  // namespace kestovan::kernel
