// The readers and writers of graph_memory_accounting.hpp's records, compiled once here.
#include "kestovan/types/graph_memory_accounting.hpp"

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::GraphMemoryUtilizationReceipt);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::GraphMemoryPromptReceipt);
