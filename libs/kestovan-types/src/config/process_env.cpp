// The process environment as the system reads it, with the values the daemon publishes for
// its own readers laid over it. Publishing never calls setenv: other threads may be reading
// the environment at any moment, and glibc's environment is not safe to change under them.

#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/env_text.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "kestovan/types/config/published_env.hpp"

namespace kestovan::types {

namespace {

struct Published {
  std::shared_mutex mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> values;  // none: withdrawn
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  {
    Published& p = published();
    std::shared_lock lock(p.mutex);
    if (auto it = p.values.find(name); it != p.values.end()) return it->second;
  }
  return detail::env_text(name.c_str());
}

void publish_process_env(std::string name, std::string value) {
  Published& p = published();
  std::unique_lock lock(p.mutex);
  p.values.insert_or_assign(std::move(name), std::move(value));
}

void withdraw_process_env(std::string name) {
  Published& p = published();
  std::unique_lock lock(p.mutex);
  p.values.insert_or_assign(std::move(name), std::nullopt);
}

void forget_published_process_env() {
  Published& p = published();
  std::unique_lock lock(p.mutex);
  p.values.clear();
}

}  // namespace kestovan::types
