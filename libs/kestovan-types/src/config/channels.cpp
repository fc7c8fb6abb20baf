// The readers, writers and member-wise operations of channels.hpp's records, compiled once here.
#include "kestovan/types/config/channels.hpp"

namespace kestovan::types {

ChannelsConfig::ChannelsConfig(const ChannelsConfig&) = default;
ChannelsConfig::ChannelsConfig(ChannelsConfig&&) noexcept = default;
ChannelsConfig& ChannelsConfig::operator=(const ChannelsConfig&) = default;
ChannelsConfig& ChannelsConfig::operator=(ChannelsConfig&&) noexcept = default;
ChannelsConfig::~ChannelsConfig() = default;
bool operator==(const ChannelsConfig&, const ChannelsConfig&) = default;

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ChannelsConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ChannelOverrides);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::BindingMatchRule);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AgentBinding);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::BroadcastConfig);
