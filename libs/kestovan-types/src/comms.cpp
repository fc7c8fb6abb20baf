// The readers and writers of comms.hpp's records, compiled once here.
#include "kestovan/types/comms.hpp"

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TopoNode);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::CommsEvent);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::CommsSendRequest);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::CommsTaskRequest);
