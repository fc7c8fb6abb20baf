#pragma once
#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::desktop {
inline std::shared_ptr<spdlog::logger> desktop_log() { return base::logger("desktop"); }
}  // namespace kestovan::desktop
