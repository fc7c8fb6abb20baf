// The readers and writers of agent_sections.hpp's records, compiled once here.
#include "kestovan/types/agent_sections.hpp"

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ManifestCapabilities);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ToolConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::MissionManifestConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TerminalManifestConfig);
