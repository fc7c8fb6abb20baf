#include "plix/contracts/procedure.hpp"

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::ProcedureArtifact);
