// The readers and writers of web_sections.hpp's records, compiled once here.
#include "kestovan/types/config/web_sections.hpp"

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::BraveSearchConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TavilySearchConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::WebFetchConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::WebConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::BrowserConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::DockerSandboxConfig);
