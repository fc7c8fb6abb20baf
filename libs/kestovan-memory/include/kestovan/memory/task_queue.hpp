#pragma once
// The shared task queue in `task_queue`: agents post tasks, claim the next one meant for
// them, and complete it with a result. These are the blocking forms; MemorySubstrate runs
// them on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::memory {

using SqlitePoolPtr = std::shared_ptr<base::SqlitePool>;

enum class TaskClaimStrategy {
  Default,           // best pending task by priority, then age
  PreferUnassigned,  // unassigned tasks before those assigned to the claimer
  StickyOnly,        // only tasks of the given orchestration trace
};

// Inserts a pending task; returns its new id.
std::expected<std::string, types::DuskwellError> task_post_blocking(const SqlitePoolPtr& pool, const std::string& title,
                                                                    const std::string& description,
                                                                    const std::optional<std::string>& assigned_to,
                                                                    const std::optional<std::string>& created_by,
                                                                    const std::optional<nlohmann::json>& payload,
                                                                    std::int64_t priority);

// Chooses the next task for `agent_id` and marks it in progress, as one step against other
// claimers. Nothing when no task qualifies.
std::expected<std::optional<nlohmann::json>, types::DuskwellError> task_claim_blocking(
    const SqlitePoolPtr& pool, const std::string& agent_id, const std::optional<std::string>& trace_id,
    TaskClaimStrategy strategy);

// Marks a chosen row in progress for the claimer and builds the claimed-task object.
std::expected<nlohmann::json, types::DuskwellError> finish_claim(
    base::SqliteConnection& conn, const std::string& agent_id, const std::string& id, const std::string& title,
    const std::string& description, const std::string& assigned_to, const std::string& created_by,
    const std::string& created_at, std::span<const std::uint8_t> payload);

std::expected<void, types::DuskwellError> task_complete_blocking(const SqlitePoolPtr& pool, const std::string& task_id,
                                                                 const std::string& result);

std::expected<std::vector<nlohmann::json>, types::DuskwellError> task_list_blocking(
    const SqlitePoolPtr& pool, const std::optional<std::string>& status);

}  // namespace kestovan::memory
