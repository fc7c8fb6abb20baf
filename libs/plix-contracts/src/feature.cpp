#include "plix/contracts/feature.hpp"

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::Feature);
