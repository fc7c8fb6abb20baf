#include "plix/context_compiler/trajectory_recap.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace plix::context_compiler::trajectory_recap {

namespace {
std::string_view outcome_name(TrajectoryOutcome o) {
  switch (o) {
    case TrajectoryOutcome::Success:
      return "Success";
    case TrajectoryOutcome::PartialSuccess:
      return "PartialSuccess";
    case TrajectoryOutcome::Failure:
      return "Failure";
    case TrajectoryOutcome::Aborted:
      return "Aborted";
  }
  return "Unknown";
}
}  // namespace

std::string short_id(const kestovan::base::Uuid& id) { return id.to_string().substr(0, 8); }

std::vector<std::string> recap_lines(const std::vector<TrajectoryDetailRecord>& records, std::size_t max_records,
                                     std::size_t max_ops) {
  std::vector<std::string> lines;
  const std::size_t n = std::min(records.size(), max_records);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    std::vector<std::string_view> items;
    for (std::size_t k = 0; k < std::min(r.steps.size(), max_ops); ++k) items.push_back(r.steps[k].operation);
    if (r.steps.size() > max_ops) items.push_back("…");
    const std::string ops = items.empty() ? std::string("no_steps") : fmt::format("{}", fmt::join(items, " → "));
    const std::string fitness = r.fitness_delta ? fmt::format("{:.3f}", *r.fitness_delta) : std::string("n/a");
    lines.push_back(fmt::format("traj={} ep={} outcome={} steps={} ms={} fitnessΔ={} ops: {}", short_id(r.id),
                                short_id(r.episode_id), outcome_name(r.outcome), r.steps.size(), r.duration_ms, fitness,
                                ops));
  }
  return lines;
}

}  // namespace plix::context_compiler::trajectory_recap
