#include "kestovan/kernel/cron/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "kestovan/base/cron_expr.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel::cron {

namespace fs = std::filesystem;
using types::CronJob;
using types::CronJobId;
using types::DuskwellError;

namespace {

auto cron_log() { return base::logger("kernel"); }

std::string not_found(const CronJobId& id) { return fmt::format("Cron job {} not found", id.to_string()); }

// Writes the whole text to `tmp` and flushes it; the error as the I/O error's text.
std::expected<void, std::string> write_cron_temp(const fs::path& tmp, const fs::path& target, std::string_view text) {
  auto opened = base::open_replacement(tmp, target, 0644);
  if (!opened) return std::unexpected(opened.error().message());
  const int fd = *opened;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec.message());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec.message());
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return {};
}

bool status_names_missing_agent(const std::optional<std::string>& status) {
  return status &&
         (status->find("not found") != std::string::npos || status->find("No such agent") != std::string::npos);
}

std::string quoted_option(const std::optional<std::string>& v) {
  // JSON string escaping keeps equal values equal and different ones apart.
  return v ? "Some(" + nlohmann::json(*v).dump() + ")" : std::string("None");
}

}  // namespace

base::Timestamp compute_next_run_after(const types::CronSchedule& schedule, base::Timestamp after) {
  using Alt = types::CronScheduleAlternatives;
  return std::visit(
      [&](const auto& s) -> base::Timestamp {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Alt::At>) {
          return s.at;
        } else if constexpr (std::is_same_v<S, Alt::Every>) {
          // Saturates at the end of the representable range instead of wrapping into the past.
          constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
          const std::int64_t now_secs = after.unix_nanos() / 1'000'000'000;
          const std::int64_t room = kMaxSecs - now_secs - 1;
          const std::int64_t secs = s.every_secs > static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0))
                                        ? std::max<std::int64_t>(room, 0)
                                        : static_cast<std::int64_t>(s.every_secs);
          return base::Timestamp{after.time_point() + std::chrono::seconds{secs}};
        } else {
          return base::cron::next_run_after(s.expr, s.tz, after);
        }
      },
      schedule.value);
}

bool has_curated_prefix(std::string_view name) {
  return std::any_of(std::begin(kCuratedNamePrefixes), std::end(kCuratedNamePrefixes),
                     [&](std::string_view p) { return name.starts_with(p); });
}

std::string plix_run_signature(const types::CronSchedule& schedule, const types::CronActionAlternatives::PlixRun& run) {
  using Alt = types::CronScheduleAlternatives;
  const std::string key = std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Alt::At>) {
          return "a:" + s.at.to_rfc3339();
        } else if constexpr (std::is_same_v<S, Alt::Every>) {
          return "e:" + std::to_string(s.every_secs);
        } else {
          return "c:" + s.expr + ":" + quoted_option(s.tz);
        }
      },
      schedule.value);
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", key, run.program_path, quoted_option(run.cwd),
                     quoted_option(run.plix_binary),
                     run.timeout_secs ? "Some(" + std::to_string(*run.timeout_secs) + ")" : std::string("None"),
                     run.json_output ? "true" : "false", run.frame ? run.frame->dump() : std::string());
}

CronScheduler::CronScheduler(const fs::path& home, std::size_t max_total_jobs, Clock clock)
    : persist_path_(home / "cron_jobs.json"), max_total_jobs_(max_total_jobs), clock_(std::move(clock)) {}

std::optional<base::Timestamp> CronScheduler::next_run_at(const types::CronSchedule& schedule, base::Timestamp now) {
  if (const auto* at = std::get_if<types::CronScheduleAlternatives::At>(&schedule.value); at && at->at <= now)
    return std::nullopt;
  return compute_next_run_after(schedule, now);
}

CronScheduler::Result<std::size_t> CronScheduler::load() {
  struct stat st{};
  if (::stat(persist_path_.c_str(), &st) != 0) return 0;
  auto text = base::read_file(persist_path_);
  if (!text) {
    std::lock_guard lock(malformed_mu_);
    malformed_on_disk_ = true;
    return std::unexpected(DuskwellError::Internal("Failed to read cron jobs: " + text.error().message()));
  }
  auto records = base::from_json<std::vector<JobMeta>>(*text);
  if (!records) {
    std::lock_guard lock(malformed_mu_);
    malformed_on_disk_ = true;
    return std::unexpected(DuskwellError::Internal("Failed to parse cron jobs: " + records.error().to_string()));
  }
  for (auto& r : *records) {
    auto id = r.job.id;
    jobs_.insert_or_assign(id, std::move(r));
  }
  cron_log()->info("Loaded cron jobs from disk count={}", records->size());
  return records->size();
}

CronScheduler::Result<void> CronScheduler::persist() {
  std::lock_guard writer(persist_mu_);
  {
    // A file load could not read holds jobs the user may want back: keep it beside the new one.
    std::lock_guard lock(malformed_mu_);
    std::error_code ec;
    if (malformed_on_disk_ && fs::exists(persist_path_, ec)) {
      fs::path aside = persist_path_;
      aside += ".malformed";
      for (int i = 1; fs::exists(aside, ec); ++i) {
        aside = persist_path_;
        aside += ".malformed." + std::to_string(i);
      }
      fs::rename(persist_path_, aside, ec);
      if (ec) return std::unexpected(DuskwellError::Internal("Failed to rename cron jobs file: " + ec.message()));
      cron_log()->warn("Moved unreadable cron jobs file aside before saving path={} kept_as={}", persist_path_.string(),
                       aside.string());
    }
    malformed_on_disk_ = false;
  }
  const auto records = all_jobs();
  std::string text;
  try {
    text = base::to_json(records, 2);
  } catch (const std::exception& e) {
    return std::unexpected(DuskwellError::Internal(std::string("Failed to serialize cron jobs: ") + e.what()));
  }
  const fs::path tmp = base::tmp_sibling(persist_path_);
  if (auto written = write_cron_temp(tmp, persist_path_, text); !written)
    return std::unexpected(DuskwellError::Internal("Failed to write cron jobs temp file: " + written.error()));
  if (std::rename(tmp.c_str(), persist_path_.c_str()) != 0)
    return std::unexpected(DuskwellError::Internal("Failed to rename cron jobs file: " +
                                                   std::error_code(errno, std::generic_category()).message()));
  base::sync_directory(persist_path_.parent_path());
  cron_log()->debug("Persisted cron jobs count={}", records.size());
  return {};
}

std::uint64_t CronScheduler::count_agent_jobs(const types::AgentId& agent, const CronJobId* except) const {
  std::uint64_t n = 0;
  jobs_.for_each([&](const CronJobId& id, const JobMeta& m) {
    if (m.job.agent_id == agent && (!except || id != *except)) ++n;
  });
  return n;
}

CronScheduler::Result<CronJobId> CronScheduler::add_job(CronJob job, bool one_shot) {
  std::lock_guard lock(add_mu_);
  if (jobs_.size() >= max_total_jobs_)
    return std::unexpected(DuskwellError::Internal(fmt::format("Global cron job limit reached ({})", max_total_jobs_)));
  const auto now = clock_();
  if (auto valid = job.validate_at(count_agent_jobs(job.agent_id, nullptr), now); !valid)
    return std::unexpected(DuskwellError::InvalidInput(valid.error()));
  job.next_run = next_run_at(job.schedule, now);
  const CronJobId id = job.id;
  jobs_.insert_or_assign(id, JobMeta{.job = std::move(job), .one_shot = one_shot});
  return id;
}

CronScheduler::Result<void> CronScheduler::update_job(const CronJobId& id, CronJob job) {
  std::lock_guard lock(add_mu_);
  auto current = jobs_.get(id);
  if (!current) return std::unexpected(DuskwellError::Internal(not_found(id)));
  job.id = id;
  job.created_at = current->job.created_at;
  job.last_run = current->job.last_run;
  const auto now = clock_();
  if (auto valid = job.validate_at(count_agent_jobs(job.agent_id, &id), now); !valid)
    return std::unexpected(DuskwellError::InvalidInput(valid.error()));
  job.next_run = next_run_at(job.schedule, now);
  const bool replaced = jobs_.update(id, [&](JobMeta& m) {
    m.job = std::move(job);
    m.consecutive_errors = 0;
  });
  if (!replaced) return std::unexpected(DuskwellError::Internal(not_found(id)));
  return {};
}

CronScheduler::Result<CronJob> CronScheduler::remove_job(const CronJobId& id) {
  std::optional<CronJob> removed;
  jobs_.erase_if(id, [&](JobMeta& m) {
    removed = std::move(m.job);
    return true;
  });
  if (!removed) return std::unexpected(DuskwellError::Internal(not_found(id)));
  return std::move(*removed);
}

CronScheduler::Result<void> CronScheduler::set_enabled(const CronJobId& id, bool enabled) {
  const bool found = jobs_.update(id, [&](JobMeta& m) {
    m.job.enabled = enabled;
    if (enabled) {
      m.consecutive_errors = 0;
      m.job.next_run = next_run_at(m.job.schedule, clock_());
    }
  });
  if (!found) return std::unexpected(DuskwellError::Internal(not_found(id)));
  return {};
}

std::optional<JobMeta> CronScheduler::get_meta(const CronJobId& id) const { return jobs_.get(id); }

std::optional<CronJobId> CronScheduler::find_first_job_id_by_name(std::string_view name) const {
  std::optional<CronJobId> found;
  jobs_.for_each([&](const CronJobId& id, const JobMeta& m) {
    if (!found && m.job.name == name) found = id;
  });
  return found;
}

std::vector<CronJob> CronScheduler::list_jobs(const types::AgentId& agent) const {
  std::vector<CronJob> out;
  jobs_.for_each([&](const CronJobId&, const JobMeta& m) {
    if (m.job.agent_id == agent) out.push_back(m.job);
  });
  return out;
}

std::vector<JobMeta> CronScheduler::all_jobs() const {
  std::vector<JobMeta> out;
  jobs_.for_each([&](const CronJobId&, const JobMeta& m) { out.push_back(m); });
  return out;
}

std::vector<CronJob> CronScheduler::due_jobs() {
  const auto now = clock_();
  std::vector<CronJobId> ids;
  jobs_.for_each([&](const CronJobId& id, const JobMeta&) { ids.push_back(id); });
  std::vector<CronJob> due;
  for (const auto& id : ids) {
    jobs_.update(id, [&](JobMeta& m) {
      if (!m.job.enabled || !m.job.next_run || *m.job.next_run > now) return;
      due.push_back(m.job);
      m.job.next_run = next_run_at(m.job.schedule, now);
    });
  }
  return due;
}

std::expected<CronJob, CronRunClaimError> CronScheduler::try_claim_for_run(const CronJobId& id) {
  std::expected<CronJob, CronRunClaimError> out = std::unexpected(CronRunClaimError::NotFound);
  jobs_.update(id, [&](JobMeta& m) {
    if (!m.job.enabled) {
      out = std::unexpected(CronRunClaimError::Disabled);
      return;
    }
    const auto now = clock_();
    if (m.job.next_run && *m.job.next_run <= now) m.job.next_run = next_run_at(m.job.schedule, now);
    out = m.job;
  });
  return out;
}

void CronScheduler::record_success(const CronJobId& id) {
  const auto one_shot = jobs_.update(id, [&](JobMeta& m) {
    m.job.last_run = clock_();
    m.last_status = "ok";
    m.consecutive_errors = 0;
    return m.one_shot;
  });
  if (one_shot && *one_shot) jobs_.erase(id);
}

void CronScheduler::record_failure(const CronJobId& id, std::string_view error) {
  jobs_.update(id, [&](JobMeta& m) {
    const auto now = clock_();
    m.job.last_run = now;
    m.last_status = "error: " + std::string(base::utf8::truncate(error, kMaxStatusErrorBytes));
    m.consecutive_errors += 1;
    if (m.consecutive_errors >= kAutoDisableAfter) {
      cron_log()->warn("Auto-disabling cron job after repeated failures job_id={} errors={}", id.to_string(),
                       m.consecutive_errors);
      m.job.enabled = false;
      return;
    }
    if (!m.job.next_run || *m.job.next_run <= now) m.job.next_run = next_run_at(m.job.schedule, now);
  });
}

// ---- maintenance ---------------------------------------------------------------------------

std::size_t CronScheduler::remove_all(const std::vector<CronJobId>& ids) {
  std::size_t n = 0;
  for (const auto& id : ids) n += jobs_.erase(id) ? 1 : 0;
  return n;
}

std::size_t CronScheduler::remove_agent_jobs(const types::AgentId& agent) {
  std::vector<CronJobId> ids;
  jobs_.for_each([&](const CronJobId& id, const JobMeta& m) {
    if (m.job.agent_id == agent) ids.push_back(id);
  });
  const std::size_t n = remove_all(ids);
  if (n > 0) cron_log()->info("Removed cron jobs for deleted agent agent={} count={}", agent.to_string(), n);
  return n;
}

std::size_t CronScheduler::reassign_agent_jobs(const types::AgentId& from, const types::AgentId& to) {
  std::vector<CronJobId> ids;
  jobs_.for_each([&](const CronJobId& id, const JobMeta&) { ids.push_back(id); });
  std::size_t n = 0;
  for (const auto& id : ids) {
    jobs_.update(id, [&](JobMeta& m) {
      if (m.job.agent_id != from) return;
      m.job.agent_id = to;
      m.consecutive_errors = 0;
      if (!m.job.enabled && status_names_missing_agent(m.last_status)) {
        m.job.enabled = true;
        m.job.next_run = next_run_at(m.job.schedule, clock_());
      }
      ++n;
    });
  }
  if (n > 0)
    cron_log()->info("Reassigned cron jobs to new agent old_agent={} new_agent={} count={}", from.to_string(),
                     to.to_string(), n);
  return n;
}

std::size_t CronScheduler::reassign_jobs_from_missing_agents(const std::set<types::AgentId>& valid,
                                                             const types::AgentId& fallback) {
  if (valid.empty() || !valid.contains(fallback)) return 0;
  std::vector<CronJobId> ids;
  jobs_.for_each([&](const CronJobId& id, const JobMeta&) { ids.push_back(id); });
  std::size_t n = 0;
  for (const auto& id : ids) {
    jobs_.update(id, [&](JobMeta& m) {
      if (valid.contains(m.job.agent_id)) return;
      m.job.agent_id = fallback;
      m.consecutive_errors = 0;
      m.job.next_run = next_run_at(m.job.schedule, clock_());
      if (!m.job.enabled && status_names_missing_agent(m.last_status)) m.job.enabled = true;
      ++n;
    });
  }
  if (n > 0)
    cron_log()->info("Reassigned cron jobs from missing agents to default target count={} fallback={}", n,
                     fallback.to_string());
  return n;
}

namespace {

// Keeps the first id (in byte order) of every group of two or more; the ids to remove.
template <class Key>
std::vector<CronJobId> cron_duplicates(std::map<Key, std::vector<CronJobId>>& groups) {
  std::vector<CronJobId> drop;
  for (auto& [key, ids] : groups) {
    if (ids.size() < 2) continue;
    std::sort(ids.begin(), ids.end());
    drop.insert(drop.end(), ids.begin() + 1, ids.end());
  }
  return drop;
}

}  // namespace

std::size_t CronScheduler::dedupe_jobs_by_name() {
  // Curated jobs are one per kernel; other names are one per agent, since two agents may
  // well pick the same name for their own jobs.
  std::map<std::pair<std::optional<types::AgentId>, std::string>, std::vector<CronJobId>> groups;
  jobs_.for_each([&](const CronJobId& id, const JobMeta& m) {
    std::optional<types::AgentId> owner;
    if (!has_curated_prefix(m.job.name)) owner = m.job.agent_id;
    groups[{owner, m.job.name}].push_back(id);
  });
  const std::size_t n = remove_all(cron_duplicates(groups));
  if (n > 0) cron_log()->info("Removed duplicate cron jobs (same name) removed={}", n);
  return n;
}

std::size_t CronScheduler::dedupe_plix_run_jobs_same_signature() {
  std::map<std::pair<types::AgentId, std::string>, std::vector<CronJobId>> groups;
  jobs_.for_each([&](const CronJobId& id, const JobMeta& m) {
    const auto* run = std::get_if<types::CronActionAlternatives::PlixRun>(&m.job.action.value);
    if (run) groups[{m.job.agent_id, plix_run_signature(m.job.schedule, *run)}].push_back(id);
  });
  const std::size_t n = remove_all(cron_duplicates(groups));
  if (n > 0) cron_log()->info("Removed duplicate PlixRun cron jobs (same agent, schedule, program) removed={}", n);
  return n;
}

std::size_t CronScheduler::remove_discontinued_curated_plix_jobs(const std::set<std::string>& catalog_names) {
  std::vector<CronJobId> ids;
  jobs_.for_each([&](const CronJobId& id, const JobMeta& m) {
    if (std::holds_alternative<types::CronActionAlternatives::PlixRun>(m.job.action.value) &&
        has_curated_prefix(m.job.name) && !catalog_names.contains(m.job.name))
      ids.push_back(id);
  });
  const std::size_t n = remove_all(ids);
  if (n > 0) cron_log()->info("Removed discontinued bundled curated PLIX cron job(s) n={}", n);
  return n;
}

}  // namespace kestovan::kernel::cron

KESTOVAN_INSTANTIATE_RECORD(kestovan::kernel::cron::JobMeta);
