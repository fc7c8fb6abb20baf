#pragma once
// Logging: one named spdlog logger per library ("base", "memory", "runtime", ...).
// Structured fields follow the message as key=value:
//   base::logger("memory")->info("session saved agent={} messages={}", id, n);
// Never pass a secret to a logger.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

// fmt 9 declares no explicit instantiation of its formatting core, so every file that logs
// compiled its own copy of the whole formatter (floats, integers, format specs: about a
// tenth of the code of a batch). The shared library carries it; use that one. (fmt 10
// declares it itself.) clang mangles the name of that instantiation apart from g++, which
// built the library, so a clang build (fuzzing) makes its own.
#if FMT_VERSION < 100000 && !defined(__clang__)
extern template FMT_API void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::string_view,
                                                           fmt::basic_format_args<fmt::buffer_context<char>>,
                                                           fmt::detail::locale_ref);
#endif

namespace kestovan::base {

// The library's logger, created on first use with the shared sinks and level.
std::shared_ptr<spdlog::logger> logger(std::string_view name);

// Sets the level of every logger ("trace" .. "off"); the default comes from
// KESTOVAN_LOG (or "info").
void init_logging(std::string_view level = {});

}  // namespace kestovan::base
