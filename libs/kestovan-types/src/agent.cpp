// The readers and writers of agent.hpp's records, compiled once here.
#include "kestovan/types/agent.hpp"

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AgentManifest);
