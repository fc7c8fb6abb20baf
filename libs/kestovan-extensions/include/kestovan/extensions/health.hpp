#pragma once
// Health of the integrations whose MCP servers the kernel connects: one record per
// integration id, and the reconnect settings of the `extensions` section. Reports for an id
// that was never registered are ignored.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/time.hpp"
#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::extensions {

enum class IntegrationStatus : std::uint8_t { Ready, Setup, Available, Disabled, Error };

struct IntegrationHealth {
  std::string id;
  IntegrationStatus status = IntegrationStatus::Available;
  std::string error_message;  // with status Error
  std::uint32_t tool_count = 0;
  std::optional<std::string> last_error;
  std::optional<base::Timestamp> last_ok;
  std::uint32_t consecutive_failures = 0;
  bool reconnecting = false;
  std::uint32_t reconnect_attempts = 0;
  std::optional<base::Timestamp> connected_since;
  friend bool operator==(const IntegrationHealth&, const IntegrationHealth&) = default;
};

class HealthMonitor {
 public:
  explicit HealthMonitor(types::ExtensionsConfig settings) : settings_(settings) {}

  const types::ExtensionsConfig& settings() const { return settings_; }
  // A fresh record unless the id has one.
  void register_integration(const std::string& id);
  // Ready with `tools`, failures and reconnect state reset, connected since now unless it was.
  void report_ok(const std::string& id, std::uint32_t tools);
  // Error with the text, one more consecutive failure, no longer connected.
  void report_error(const std::string& id, const std::string& error);
  // Before a reconnect attempt: reconnecting, one more attempt.
  void mark_reconnecting(const std::string& id);
  // Forgets the record (its server left the MCP server list).
  void remove(const std::string& id);
  std::optional<IntegrationHealth> get_health(const std::string& id) const;
  std::vector<IntegrationHealth> all_health() const;

 private:
  types::ExtensionsConfig settings_;
  mutable std::mutex mutex_;
  std::map<std::string, IntegrationHealth, std::less<>> records_;
};

// Seconds to wait before the reconnect attempt that follows `attempts` earlier ones:
// 5 x 2^min(attempts, 10), at most `max_backoff_secs`.
std::uint64_t reconnect_backoff_secs(std::uint32_t attempts, std::uint64_t max_backoff_secs);

}  // namespace kestovan::extensions
