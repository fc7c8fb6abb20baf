#include "plix/contracts/assertion.hpp"

KESTOVAN_INSTANTIATE_RECORD(plix::contracts::Assertion);
