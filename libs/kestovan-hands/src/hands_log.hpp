#pragma once
// The hands library's loggers, named after its modules. Log texts and fields are behaviour.

#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::hands {

inline std::shared_ptr<spdlog::logger> hands_registry_log() { return base::logger("kestovan_hands::registry"); }
inline std::shared_ptr<spdlog::logger> hands_validate_log() { return base::logger("kestovan_hands::validate"); }

}  // namespace kestovan::hands
