#include "plix/contracts/handoff.hpp"

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::Handoff);
