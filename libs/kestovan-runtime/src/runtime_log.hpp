#pragma once
// The runtime library's logger, shared by its drivers and context code.

#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::runtime {

// Looked up once: the lookup takes two locks and a map search, and every turn logs many times.
// Nothing drops the logger, so the one found stays the registered one (tests add sinks to it);
// never destroyed, so a log at exit still has it.
inline const std::shared_ptr<spdlog::logger>& log() {
  static const auto* const found = new std::shared_ptr<spdlog::logger>(base::logger("runtime"));
  return *found;
}

}  // namespace kestovan::runtime
