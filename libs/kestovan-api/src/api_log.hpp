#pragma once
// The API library's logger. Log texts and field names are part of the behaviour; no line
// carries a query string, a credential or a request body.

#include <memory>

#include "kestovan/base/log.hpp"

namespace kestovan::api {

// Looked up once: every request logs, and the registry lookup takes a process-wide lock.
inline spdlog::logger* api_log() {
  static const std::shared_ptr<spdlog::logger> log = base::logger("api");
  return log.get();
}

}  // namespace kestovan::api
