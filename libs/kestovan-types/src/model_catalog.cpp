// The readers and writers of model_catalog.hpp's records, compiled once here.
#include "kestovan/types/model_catalog.hpp"

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ModelCatalogEntry);
