#include "kestovan/types/config/kernel_config.hpp"

#include <algorithm>

#include "kestovan/types/config/data_home.hpp"

namespace kestovan::types {

KernelConfig::KernelConfig(const KernelConfig&) = default;
KernelConfig::KernelConfig(KernelConfig&&) noexcept = default;
KernelConfig& KernelConfig::operator=(const KernelConfig&) = default;
KernelConfig& KernelConfig::operator=(KernelConfig&&) noexcept = default;
KernelConfig::~KernelConfig() = default;

std::string_view display_name(KernelMode m) {
  switch (m) {
    case KernelMode::Stable:
      return "Stable";
    case KernelMode::Default:
      return "Default";
    case KernelMode::Dev:
      return "Dev";
  }
  return "Default";
}

std::string default_language() { return "en"; }
std::string default_efficient_mode() { return "off"; }

KernelConfig KernelConfig::defaults() {
  KernelConfig c;
  c.home_dir = duskwell_home_dir();
  c.data_dir = c.home_dir / "data";
  c.config_schema_version = 1;
  return c;
}

void KernelConfig::apply_security_shell_guard_overrides() {
  if (security.shell_path_guard) exec_policy.shell_path_guard = *security.shell_path_guard;
  if (security.shell_pid_guard) exec_policy.shell_pid_guard = *security.shell_pid_guard;
  auto& prefixes = exec_policy.extra_allowed_path_prefixes;
  for (const auto& p : security.extra_allowed_path_prefixes) {
    if (p.empty()) continue;
    if (std::find(prefixes.begin(), prefixes.end(), p) != prefixes.end()) continue;
    prefixes.push_back(p);
  }
}

std::expected<KernelConfig, base::DecodeError> kernel_config_from_toml(std::string_view text) {
  return base::from_toml<KernelConfig>(text);
}

}  // namespace kestovan::types

namespace kestovan::base {
namespace {

// Whether the key (or, in the positional form, the position) was given.
bool key_present(const Value& v, std::string_view key, std::size_t position) {
  if (v.kind == ValueKind::Array) return v.items.size() > position;
  for (const auto& [k, val] : v.entries)
    if (k.kind == ValueKind::String && k.text == key) return true;
  return false;
}

// Tables are visited in ascending byte order of their keys, whatever order the file
// used, so the first failing key reported does not depend on how the file is laid out.
void sort_tables(Value& v) {
  if (v.kind == ValueKind::Map) {
    std::stable_sort(v.entries.begin(), v.entries.end(), [](const auto& a, const auto& b) {
      return a.first.kind == ValueKind::String && b.first.kind == ValueKind::String && a.first.text < b.first.text;
    });
    for (auto& e : v.entries) sort_tables(e.second);
  } else if (v.kind == ValueKind::Array) {
    for (auto& item : v.items) sort_tables(item);
  }
}

}  // namespace

DecodeStatus Codec<types::KernelConfig>::read(const Value& v, types::KernelConfig& out) {
  Value sorted = v;
  sort_tables(sorted);
  types::KernelConfig rec;
  if (auto r = read_record(sorted, rec); !r) return r;
  // Every read computes the default record once: it may prepare the data home.
  types::KernelConfig defaults = types::KernelConfig::defaults();
  if (!key_present(v, "home_dir", 0)) rec.home_dir = defaults.home_dir;
  if (!key_present(v, "data_dir", 2)) rec.data_dir = defaults.data_dir;
  out = std::move(rec);
  return {};
}

}  // namespace kestovan::base

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::UserConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::OAuthConfig);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::TurnWatchdogSettings);
