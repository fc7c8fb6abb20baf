#pragma once
// The channel library's logger.

#include "kestovan/base/log.hpp"

namespace kestovan::channels {

inline std::shared_ptr<spdlog::logger> log() { return base::logger("channels"); }

}  // namespace kestovan::channels
