#pragma once
// Logging: one named spdlog logger per library ("base", "memory", "runtime", ...).
// Structured fields follow the message as key=value:
//   base::logger("memory")->info("session saved agent={} messages={}", id, n);
// Never pass a secret to a logger.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace kestovan::base {

// The library's logger, created on first use with the shared sinks and level.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Sets the level of every logger ("trace" .. "off"); the default comes from
// KESTOVAN_LOG (or "info").
void init_logging(std::string_view level = {});

}  // namespace kestovan::base
