// The readers and writers of channels.hpp's records, compiled once here.
#include "kestovan/types/config/channels.hpp"

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ChannelsConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ChannelOverrides);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::BindingMatchRule);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AgentBinding);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::BroadcastConfig);
