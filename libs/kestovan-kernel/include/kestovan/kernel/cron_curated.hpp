#pragma once
// The cron jobs the kernel keeps by itself: the persisted jobs cleaned up at boot, and the
// curated PLIX programs of the library registered (and kept in step with the catalogue).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/agent_id.hpp"

namespace kestovan::kernel {

class DuskwellKernel;

struct CronReconciled {
  std::size_t reassigned = 0;
  std::size_t deduped_names = 0;
  std::size_t deduped_plix = 0;
};
struct CuratedSynced {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t pruned = 0;
};

// The catalogue of curated programs (a JSON array), as the API's curated-library route shows it.
std::string_view curated_cron_catalog_json();

// "assistant" when registered, else the first agent the registry lists; none without agents.
std::optional<types::AgentId> default_curated_cron_agent_id(const DuskwellKernel& kernel);

// Jobs of agents that are gone move to the default agent; duplicates by name, and PLIX runs of
// one agent, schedule and program, are dropped. Nothing is persisted.
CronReconciled reconcile_persisted_cron_jobs(DuskwellKernel& kernel);

// Adds, updates and prunes the curated PLIX jobs; nothing persisted. The error texts name the
// catalogue or a frame that is broken, or the lack of any agent.
std::expected<CuratedSynced, std::string> register_curated_plix_cron_jobs(DuskwellKernel& kernel);

// The nightly job of the offline learning aggregation (04:00 UTC, all agents) on the default
// agent: true when it was added or its definition replaced; nothing persisted. Off with
// KESTOVAN_DISABLE_OFFLINE_LEARNING_CRON, or when PLIX_OFFLINE_LEARNING_AGGREGATE_ENABLED
// switches the aggregation off; nothing to do without agents.
inline constexpr std::string_view kOfflineLearningJobName = "kestovan-offline-learning-aggregate";
std::expected<bool, std::string> register_offline_learning_cron_job(DuskwellKernel& kernel);

// "1" or "true" in any case switches the named registration off.
bool cron_switch_off(std::string_view variable);

}  // namespace kestovan::kernel
