// The readers, writers and member-wise operations of agent.hpp's records, compiled once here.
#include "kestovan/types/agent.hpp"

namespace kestovan::types {

AgentManifest::AgentManifest(const AgentManifest&) = default;
AgentManifest::AgentManifest(AgentManifest&&) noexcept = default;
AgentManifest& AgentManifest::operator=(const AgentManifest&) = default;
AgentManifest& AgentManifest::operator=(AgentManifest&&) noexcept = default;
AgentManifest::~AgentManifest() = default;
bool operator==(const AgentManifest&, const AgentManifest&) = default;

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AgentManifest);
