#pragma once
// Device pairing: a companion device attaches itself with a one-time token of short life
// that an operator asked for. Paired devices are told to a persistence hook (boot installs
// one that writes the main database) so they survive restarts; pending requests live in
// memory only.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/config/service_sections.hpp"

namespace kestovan::kernel {

struct PairingRequest {
  std::string token;  // 64 lower-case hexadecimal digits
  base::Timestamp created_at;
  base::Timestamp expires_at;
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// Stored as the caller supplies it; the caller fills the times.
struct PairedDevice {
  std::string device_id;
  std::string display_name;
  std::string platform;
  base::Timestamp paired_at;
  base::Timestamp last_seen;
  std::optional<std::string> push_token;
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// Told about every device added or replaced (removed = false) and removed (removed = true).
using PairingPersistHook = std::function<void(const PairedDevice& device, bool removed)>;

class PairingManager {
 public:
  static constexpr std::size_t kMaxPendingRequests = 5;
  using Clock = std::function<base::Timestamp()>;

  explicit PairingManager(types::PairingConfig config, Clock clock = {});

  void set_persist(PairingPersistHook hook);
  // Takes the stored devices without calling the hook.
  void load_devices(std::vector<PairedDevice> devices);

  // A fresh token that expires `token_expiry_secs` from now. Refused when pairing is off,
  // with five requests pending (after expired ones are dropped), or when the expiry time
  // cannot be represented.
  std::expected<PairingRequest, std::string> create_pairing_request();
  // Registers the device when the token is pending, unexpired and the device limit allows;
  // the token is then used up. Tokens are compared in constant time.
  std::expected<PairedDevice, std::string> complete_pairing(std::string_view token, PairedDevice device);
  std::expected<void, std::string> remove_device(std::string_view device_id);
  std::vector<PairedDevice> list_devices() const;
  // Drops every pending request whose expiry is not after now.
  void clean_expired();

  // One outcome of a push: a device id with no error, or the provider's name with its error.
  struct PushOutcome {
    std::string target;
    std::optional<std::string> error;
    friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
  };
  // Sends one push through the configured provider ("ntfy", "gotify"; "none" or empty sends
  // nothing), which fans it out to the devices: every device on success, else the provider's
  // error.
  boost::asio::awaitable<std::vector<PushOutcome>> notify_devices(std::string title, std::string message) const;

  const types::PairingConfig& config() const { return config_; }

 private:
  void clean_expired_locked(const base::Timestamp& now);

  types::PairingConfig config_;
  Clock clock_;
  mutable std::mutex mutex_;  // guards both maps and the hook, in that order of use
  std::unordered_map<std::string, PairingRequest> pending_;
  std::unordered_map<std::string, PairedDevice> devices_;
  PairingPersistHook persist_;
};

// The hook boot installs: saves or deletes the device's row in `paired_devices`; a failed
// write is logged.
PairingPersistHook paired_devices_table_hook(std::shared_ptr<base::SqlitePool> pool);
// One stored row back as a device: an object with string "device_id", "display_name" and
// "platform" and RFC 3339 "paired_at" and "last_seen" with an offset (kept in UTC); a
// "push_token" that is not a string counts as none. Any other row gives nothing.
std::optional<PairedDevice> paired_device_from_row(const nlohmann::json& row);
// The devices of the rows `memory::load_paired_devices` returns, in row order; rows that do
// not read are left out without a word (and left in the table).
std::vector<PairedDevice> paired_devices_from_rows(const std::vector<nlohmann::json>& rows);

}  // namespace kestovan::kernel
