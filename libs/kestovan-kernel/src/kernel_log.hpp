#pragma once
// The kernel library's logger. Log texts and field names are part of the behaviour.

#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::kernel {

// Looked up once: the lookup takes two locks and a map search, and every turn logs many times.
// Nothing drops the logger, so the one found stays the registered one (tests add sinks to it);
// never destroyed, so a log at exit still has it.
inline const std::shared_ptr<spdlog::logger>& kernel_log() {
  static const auto* const found = new std::shared_ptr<spdlog::logger>(base::logger("kernel"));
  return *found;
}

}  // namespace kestovan::kernel
