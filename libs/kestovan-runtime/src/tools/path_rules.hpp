#pragma once
#include "kestovan/runtime/tools/path_rules.hpp"
