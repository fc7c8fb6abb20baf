#include "kestovan/runtime/agent_loop/loop_recovery_seeds.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

struct SeedRow {
  std::string_view name;
  std::vector<std::string> tools;
  float score;
};

const std::vector<SeedRow>& seed_table() {
  static const std::vector<SeedRow> rows = {
      {"plix_empty_source_recovery", {"mcp_plix_plix_get_started"}, 0.9f},
      {"plix_path_not_found_recovery", {"file_list", "mcp_plix_plix_get_started"}, 0.85f},
  };
  return rows;
}

}  // namespace

std::filesystem::path loop_recovery_seed_marker_path(std::string_view agent_id) {
  return types::duskwell_home_dir() / "agents" / std::string(agent_id) / ".plix_loop_recovery_seeded";
}

namespace loop_recovery_seeds {

boost::asio::awaitable<SeedReport> seed_loop_recovery_patterns(GraphMemoryWriter& writer) {
  SeedReport report;
  for (const auto& row : seed_table()) {
    // Arguments are named before the await (g++ 12 mishandles temporaries inside co_await).
    std::string name(row.name);
    std::vector<std::string> tools = row.tools;
    std::optional<std::string> no_trace;
    std::optional<std::string> no_project;
    auto outcome = co_await writer.record_pattern_with_outcome(std::move(name), std::move(tools), std::move(no_trace),
                                                               std::move(no_project), row.score);
    if (outcome) {
      report.outcomes.push_back(*outcome);
    } else {
      report.failed.emplace_back(std::string(row.name), "record_pattern_with_outcome returned None");
    }
  }
  co_return report;
}

}  // namespace loop_recovery_seeds

boost::asio::awaitable<void> seed_loop_recovery_patterns_once(GraphMemoryWriter& writer, std::string agent_id) {
  if (context::loop_recovery_seeds::seeding_disabled_via_env()) co_return;
  const auto marker = loop_recovery_seed_marker_path(agent_id);
  std::error_code ec;
  // Anything at the marker path means seeded; an error while asking means not.
  if (std::filesystem::exists(std::filesystem::status(marker, ec))) co_return;

  auto report = co_await loop_recovery_seeds::seed_loop_recovery_patterns(writer);
  if (!report.failed.empty()) {
    log()->warn("PLIX loop recovery seeds: partial failure on first-run seeding agent_id={} failed={}", agent_id,
                report.failed.size());
    co_return;
  }
  // The blocking steps are named before they are awaited: g++ 12 destroys a temporary closure
  // inside a co_await expression twice.
  const std::filesystem::path parent = marker.parent_path();
  auto make_parent = [parent]() -> std::string {
    std::error_code e;
    if (!parent.empty()) std::filesystem::create_directories(parent, e);
    return e ? e.message() : std::string();
  };
  auto made = co_await base::run_blocking(std::move(make_parent));
  std::string error = made ? *made : made.error().message;
  if (!error.empty()) {
    log()->warn("PLIX loop recovery seeds: failed to create marker parent dir agent_id={} path={} error={}", agent_id,
                parent.string(), error);
    co_return;
  }
  std::string content = fmt::format("Loop recovery procedural patterns seeded ({} rows) on first agent loop init.\n",
                                    report.outcomes.size());
  auto write_marker = [marker, content]() -> std::string {
    auto r = base::write_file_atomic(marker, content);
    return r ? std::string() : r.error().message();
  };
  auto written = co_await base::run_blocking(std::move(write_marker));
  error = written ? *written : written.error().message;
  if (!error.empty()) {
    log()->warn(
        "PLIX loop recovery seeds: seeded successfully but failed to write marker (will re-seed next boot) "
        "agent_id={} path={} error={}",
        agent_id, marker.string(), error);
    co_return;
  }
  log()->debug("PLIX loop recovery seeds: first-run procedural patterns written agent_id={} seeded={}", agent_id,
               report.outcomes.size());
}

}  // namespace kestovan::runtime::agent_loop
