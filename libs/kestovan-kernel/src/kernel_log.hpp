#pragma once
// The kernel library's logger. Log texts and field names are part of the behaviour.

#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::kernel {

inline std::shared_ptr<spdlog::logger> kernel_log() { return base::logger("kernel"); }

}  // namespace kestovan::kernel
