#pragma once
// The latest sample of host resources per agent: the processes attributed to each agent with
// their CPU and resident memory, per-agent summaries and the machine's totals. A collector
// (a thread of its own) publishes samples; readers take copies, so no reader holds the lock
// while it works.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::api {

struct AgentHostRollup {
  std::string agent_id;  // hyphenated lower case
  std::string agent_name;
  double cpu_percent = 0.0;
  std::uint64_t memory_rss_bytes = 0;
  std::uint64_t process_count = 0;
  bool resource_hot = false;
  static constexpr std::string_view record_name = "AgentHostRollup";
  static constexpr auto fields = base::record_fields(
      base::field("agent_id", &AgentHostRollup::agent_id), base::field("agent_name", &AgentHostRollup::agent_name),
      base::field("cpu_percent", &AgentHostRollup::cpu_percent),
      base::field("memory_rss_bytes", &AgentHostRollup::memory_rss_bytes),
      base::field("process_count", &AgentHostRollup::process_count),
      base::field("resource_hot", &AgentHostRollup::resource_hot));
};

struct AgentHostProcessSnapshot {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent_pid;
  std::string name;
  std::optional<std::string> agent_id;  // the attributed agent, hyphenated lower case
  std::optional<std::string> attribution_source;
  bool is_registered_root = false;
  double cpu_percent = 0.0;
  std::uint64_t memory_rss_bytes = 0;
  static constexpr std::string_view record_name = "AgentHostProcessSnapshot";
  static constexpr auto fields =
      base::record_fields(base::field("pid", &AgentHostProcessSnapshot::pid),
                          base::field("parent_pid", &AgentHostProcessSnapshot::parent_pid),
                          base::field("name", &AgentHostProcessSnapshot::name),
                          base::field("agent_id", &AgentHostProcessSnapshot::agent_id),
                          base::field("attribution_source", &AgentHostProcessSnapshot::attribution_source),
                          base::field("is_registered_root", &AgentHostProcessSnapshot::is_registered_root),
                          base::field("cpu_percent", &AgentHostProcessSnapshot::cpu_percent),
                          base::field("memory_rss_bytes", &AgentHostProcessSnapshot::memory_rss_bytes));
};

// Before the first sample: empty lists, time and memory 0, one CPU, sampling supported.
struct AgentHostResourcesSnapshot {
  std::vector<AgentHostRollup> rollups;
  std::vector<AgentHostProcessSnapshot> processes;
  std::int64_t sampled_at_ms = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint32_t logical_cpus = 1;
  bool snapshot_supported = true;
};

// Where samples come from: the collector calls it on its own thread and publishes the result.
class AgentHostSampler {
 public:
  virtual ~AgentHostSampler() = default;
  virtual AgentHostResourcesSnapshot sample() = 0;
};

// The shared handle the routes read.
class AgentHostResources {
 public:
  AgentHostResourcesSnapshot snapshot() const {
    std::shared_lock lock(mu_);
    return latest_;
  }
  void publish(AgentHostResourcesSnapshot next) {
    std::unique_lock lock(mu_);
    latest_ = std::move(next);
  }
  // One sample taken and published.
  void refresh(AgentHostSampler& sampler) { publish(sampler.sample()); }

 private:
  mutable std::shared_mutex mu_;
  AgentHostResourcesSnapshot latest_;
};

}  // namespace kestovan::api
