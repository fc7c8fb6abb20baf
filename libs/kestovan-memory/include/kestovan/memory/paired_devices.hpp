#pragma once
// Persistence of paired devices (`paired_devices`); values are stored as given.

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::memory {

// Every failure, a pool time-out included, is DuskwellError::Memory.
std::expected<void, types::DuskwellError> save_paired_device(const std::shared_ptr<base::SqlitePool>& pool,
                                                             const std::string& device_id,
                                                             const std::string& display_name,
                                                             const std::string& platform, const std::string& paired_at,
                                                             const std::string& last_seen,
                                                             const std::optional<std::string>& push_token);

// Objects with device_id, display_name, platform, paired_at, last_seen, push_token (or null).
std::expected<std::vector<nlohmann::json>, types::DuskwellError> load_paired_devices(
    const std::shared_ptr<base::SqlitePool>& pool);

std::expected<void, types::DuskwellError> remove_paired_device(const std::shared_ptr<base::SqlitePool>& pool,
                                                               const std::string& device_id);

}  // namespace kestovan::memory
