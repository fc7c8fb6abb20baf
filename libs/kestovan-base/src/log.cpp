#include "kestovan/base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>

namespace kestovan::base {

namespace {
std::mutex g_mutex;

spdlog::level::level_enum level_from_env() {
  const char* env = std::getenv("KESTOVAN_LOG");
  return spdlog::level::from_str(env && *env ? env : "info");
}
}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  std::lock_guard lock(g_mutex);
  std::string n(name);
  if (auto existing = spdlog::get(n)) return existing;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto log = std::make_shared<spdlog::logger>(n, sink);
  log->set_level(level_from_env());
  log->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %n %v", spdlog::pattern_time_type::utc);
  spdlog::register_logger(log);
  return log;
}

void init_logging(std::string_view level) {
  auto lvl = level.empty() ? level_from_env() : spdlog::level::from_str(std::string(level));
  spdlog::set_level(lvl);
  spdlog::apply_all([lvl](const std::shared_ptr<spdlog::logger>& l) { l->set_level(lvl); });
}

}  // namespace kestovan::base
