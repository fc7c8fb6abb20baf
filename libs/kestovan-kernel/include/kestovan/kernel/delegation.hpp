#pragma once
// Choosing an agent for a task by what it can do: the capability filters both delegation and
// the capability search use, and the keyword score a delegation ranks candidates by.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestovan/types/agent_entry.hpp"
#include "kestovan/types/capability.hpp"

namespace kestovan::kernel {

// 10 per preferred tag that one of the entry's tags equals (ASCII case ignored), plus, for
// every word of three or more bytes in the task (split at anything neither a letter nor a
// digit, lower-cased): 3 when the name holds it, 2 when the description does, 2 per tag
// that does.
std::uint64_t delegate_combined_score(const types::AgentEntry& entry, std::string_view task,
                                      const std::vector<std::string>& preferred_tags);

// True when every requirement is covered by one of the grants the manifest derives (an
// empty list always is).
bool agent_entry_satisfies_required_caps(const types::AgentEntry& entry,
                                         const std::vector<types::Capability>& required);

// A cheap narrowing before the exact check, never adding an entry: when every requirement is
// a tool and some agent lists a required tool by its literal name (allowed by its tool
// filters), only the agents listing all such names stay, in their order. Otherwise the list
// comes back as it was.
std::vector<types::AgentEntry> prefilter_entries_for_capabilities(std::vector<types::AgentEntry> entries,
                                                                  const std::vector<types::Capability>& required);

// Seeds the generator the Random strategy draws from on the calling thread.
void seed_delegate_random(std::uint64_t seed);

}  // namespace kestovan::kernel
