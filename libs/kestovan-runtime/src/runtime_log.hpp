#pragma once
// The runtime library's logger, shared by its drivers and context code.

#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::runtime {

inline std::shared_ptr<spdlog::logger> log() { return base::logger("runtime"); }

}  // namespace kestovan::runtime
