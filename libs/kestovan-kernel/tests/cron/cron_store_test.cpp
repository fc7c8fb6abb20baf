#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cron/cron_store_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"

namespace kestovan::kernel::cron {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using types::CronActionAlternatives;
using types::CronDeliveryAlternatives;
using types::CronScheduleAlternatives;

std::string cron_fixture_text(const std::string& name) {
  auto text = base::read_file(fs::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / "cron" / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or(std::string());
}

void write_cron_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A job file record as text, with the parts the load cases vary.
std::string cron_record(std::string_view id, std::string_view name, std::string_view extra = R"("one_shot": false,)") {
  return fmt::format(
      R"({{"job": {{"id": "{}", "agent_id": "11111111-1111-4111-8111-111111111111", "name": "{}",
 "enabled": true, "schedule": {{"kind": "every", "every_secs": 60}}, "action": {{"kind": "system_event", "text": "t"}},
 "delivery": {{"kind": "none"}}, "created_at": "2026-01-01T00:00:00Z", "last_run": null, "next_run": null}},
 {} "consecutive_errors": 0}})",
      id, name, extra);
}

constexpr std::string_view kIdA = "0a000000-0000-4000-8000-000000000000";
constexpr std::string_view kIdB = "0b000000-0000-4000-8000-000000000000";

// ---- the file --------------------------------------------------------------------------------

TEST_F(CronStoreTest, WritesTheJobFileAsTheGoldenCopyAndReadsItBack) {
  now_ = at_time("2026-01-04T06:00:00Z");
  auto j = job("nightly-report", CronScheduleAlternatives::Cron{"0 8 * * *", "Europe/Berlin"});
  j.id = job_id("0f3c2a1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  j.created_at = at_time("2026-01-01T09:00:00Z");
  j.action = CronActionAlternatives::AgentTurn{"Summarise the day", std::nullopt, 120};
  j.delivery = CronDeliveryAlternatives::Webhook{"https://hooks.example.com/cron"};
  const auto id = add(j);
  now_ = at_time("2026-01-04T07:00:00Z");
  ASSERT_EQ(store_.due_jobs().size(), 1u);
  store_.record_success(id);
  ASSERT_TRUE(store_.persist());

  const std::string golden = cron_fixture_text("cron_jobs.json");
  EXPECT_EQ(base::read_file(store_.persist_path()).value_or(""), golden);
  EXPECT_FALSE(fs::exists(dir_.path() / "cron_jobs.json.tmp"));

  CronScheduler reread(dir_.path(), 100, [this] { return now_; });
  ASSERT_EQ(reread.load().value_or(0), 1u);
  EXPECT_EQ(reread.get_meta(id), store_.get_meta(id));
  ASSERT_TRUE(reread.persist());
  EXPECT_EQ(base::read_file(store_.persist_path()).value_or(""), golden);
}

TEST_F(CronStoreTest, AnEmptyStoreIsWrittenAsAnEmptyArray) {
  ASSERT_TRUE(store_.persist());
  EXPECT_EQ(base::read_file(store_.persist_path()).value_or(""), "[]");
}

TEST_F(CronStoreTest, LoadCases) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    std::optional<std::size_t> loaded;
    const char* error_part;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 0u, ""},
      {"an empty array", "[]", 0u, ""},
      {"an id twice: the later wins, both count",
       "[" + cron_record(kIdA, "first") + "," + cron_record(kIdA, "second") + "]", 2u, ""},
      {"no last_status", "[" + cron_record(kIdA, "first") + "]", 1u, ""},
      {"unknown keys are ignored", "[" + cron_record(kIdA, "first", R"("one_shot": true, "colour": "blue",)") + "]", 1u,
       ""},
      {"no one_shot", "[" + cron_record(kIdA, "first", "") + "]", std::nullopt, "missing field `one_shot`"},
      {"a key twice", "[" + cron_record(kIdA, "first", R"("one_shot": true, "one_shot": false,)") + "]", std::nullopt,
       "duplicate field `one_shot`"},
      {"not JSON", "[{", std::nullopt, "Internal error: Failed to parse cron jobs: "},
  };
  for (const auto& c : cases) {
    kestovan::test::TempDir home;
    CronScheduler store(home.path(), 100, [this] { return now_; });
    // A job already in the store stays unless the file names its id.
    store.add_job(make_job("kept", agent_, every(60), now_), false).value();
    if (c.file) write_cron_file(home / "cron_jobs.json", *c.file);
    auto loaded = store.load();
    if (c.loaded) {
      ASSERT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error().to_string();
      EXPECT_EQ(*loaded, *c.loaded) << c.what;
      EXPECT_EQ(store.size(), 1u + (*c.loaded > 0 ? 1u : 0u)) << c.what;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.what;
      EXPECT_NE(loaded.error().to_string().find(c.error_part), std::string::npos)
          << c.what << ": " << loaded.error().to_string();
      EXPECT_TRUE(loaded.error().to_string().starts_with("Internal error: Failed to parse cron jobs: ")) << c.what;
      EXPECT_EQ(store.size(), 1u) << c.what;
    }
  }
  // The details of the two that loaded one record.
  write_cron_file(dir_ / "cron_jobs.json", "[" + cron_record(kIdA, "first") + "," + cron_record(kIdA, "second") + "]");
  ASSERT_TRUE(store_.load());
  EXPECT_EQ(meta(job_id(kIdA)).job.name, "second");
  EXPECT_EQ(meta(job_id(kIdA)).last_status, std::nullopt);
}

TEST_F(CronStoreTest, AnUnreadableFileIsKeptAsideBeforeTheNextPersist) {
  const std::string broken = "[" + cron_record(kIdA, "first", "") + "]";
  write_cron_file(dir_ / "cron_jobs.json.malformed", "older");
  write_cron_file(store_.persist_path(), broken);
  ASSERT_FALSE(store_.load());
  // Loading neither changes nor moves the file.
  EXPECT_EQ(base::read_file(store_.persist_path()).value_or(""), broken);
  add(job("fresh"));
  kestovan::test::LogCapture logs("kernel");
  ASSERT_TRUE(store_.persist());
  EXPECT_EQ(base::read_file(dir_ / "cron_jobs.json.malformed.1").value_or(""), broken);
  EXPECT_EQ(base::read_file(dir_ / "cron_jobs.json.malformed").value_or(""), "older");
  EXPECT_TRUE(logs.has("warning Moved unreadable cron jobs file aside before saving path=")) << logs.text();
  CronScheduler reread(dir_.path(), 100);
  EXPECT_EQ(reread.load().value_or(0), 1u);
  // Only once: the next persist simply replaces the file.
  ASSERT_TRUE(store_.persist());
  EXPECT_FALSE(fs::exists(dir_ / "cron_jobs.json.malformed.2"));
}

TEST_F(CronStoreTest, AWriterKilledWhilePersistingLeavesTheOldOrTheNewFile) {
  for (int round = 0; round < 5; ++round) {
    const auto child = kestovan::test::spawn_with_stdout_pipe(KESTOVAN_CRON_WRITER, {dir_.path().string()});
    ASSERT_GT(child.pid, 0);
    // The writer prints one line per finished persist; the kill lands after a different
    // number of them each round, so at a different point of a write.
    std::string seen;
    char buf[64];
    while (std::count(seen.begin(), seen.end(), '\n') < 3 + round * 5) {
      const ssize_t n = ::read(child.out, buf, sizeof buf);
      ASSERT_GT(n, 0);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child.pid, SIGKILL);
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    CronScheduler reread(dir_.path(), 1000);
    auto loaded = reread.load();
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().to_string();
    ASSERT_EQ(*loaded, 40u) << "round " << round;
    auto all = reread.all_jobs();
    const char first = all.front().job.name.front();
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [&](const JobMeta& m) { return m.job.name.front() == first; }))
        << "round " << round << ": a mix of two writes";
  }
}

// ---- additions and changes -----------------------------------------------------------------

TEST_F(CronStoreTest, AdditionLimits) {
  CronScheduler none(dir_.path(), 0, [this] { return now_; });
  auto refused = none.add_job(job("one"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Internal error: Global cron job limit reached (0)");

  std::vector<types::CronJobId> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(add(job("job " + std::to_string(i))));
  auto fifty_first = store_.add_job(job("one more"), false);
  ASSERT_FALSE(fifty_first.has_value());
  EXPECT_EQ(fifty_first.error().to_string(), "Invalid input: agent already has 50 jobs (max 50)");
  // The job being updated does not count against its own agent.
  auto changed = job("job 0 renamed");
  EXPECT_TRUE(store_.update_job(ids[0], changed));

  auto bad = job("bad/name");
  EXPECT_EQ(store_.add_job(bad, false).error().to_string().substr(0, 15), "Invalid input: ");
}

TEST_F(CronStoreTest, ConcurrentAdditionsStopAtTheLimit) {
  CronScheduler small(dir_.path(), 10, [this] { return now_; });
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto agent = types::AgentId::generate();
      for (int i = 0; i < 5; ++i)
        if (small.add_job(make_job("j" + std::to_string(t) + "-" + std::to_string(i), agent, every(60), now_), false))
          ++accepted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 10);
  EXPECT_EQ(small.size(), 10u);
}

TEST_F(CronStoreTest, UpdateKeepsTheHistoryAndResetsTheErrorCount) {
  const auto id = add(job("report"), /*one_shot=*/true);
  now_ = at_time("2026-01-05T10:01:00Z");
  store_.record_failure(id, "boom");
  store_.record_failure(id, "boom");
  const auto before = meta(id);
  now_ = at_time("2026-01-05T11:00:00Z");
  auto changed = job("report v2", every(120));
  changed.enabled = false;
  changed.created_at = at_time("2030-01-01T00:00:00Z");
  ASSERT_TRUE(store_.update_job(id, changed));
  const auto after = meta(id);
  EXPECT_EQ(after.job.id, id);
  EXPECT_EQ(after.job.created_at, before.job.created_at);
  EXPECT_EQ(after.job.last_run, before.job.last_run);
  EXPECT_TRUE(after.one_shot);
  EXPECT_EQ(after.last_status, "error: boom");
  EXPECT_EQ(after.consecutive_errors, 0u);
  EXPECT_FALSE(after.job.enabled);
  EXPECT_EQ(after.job.name, "report v2");
  EXPECT_EQ(after.job.next_run, at_time("2026-01-05T11:02:00Z"));  // a disabled job still gets one
  EXPECT_EQ(
      store_.update_job(types::CronJobId::generate(), changed).error().to_string().find("Internal error: Cron job "),
      0u);
}

// ---- run bookkeeping -----------------------------------------------------------------------

TEST_F(CronStoreTest, FailuresSuccessesAndOneShotJobs) {
  const auto id = add(job("flaky"));
  EXPECT_EQ(meta(id).job.next_run, at_time("2026-01-05T10:01:00Z"));

  // The status keeps 256 bytes of the error, cut before a character it would split.
  store_.record_failure(id, std::string(300, 'x'));
  EXPECT_EQ(meta(id).last_status, "error: " + std::string(256, 'x'));
  store_.record_failure(id, std::string(255, 'x') + "\xc3\xa9" + "tail");
  EXPECT_EQ(meta(id).last_status, "error: " + std::string(255, 'x'));
  store_.record_failure(id, "third");
  // A fourth failure keeps it on and moves a passed next run forward.
  now_ = at_time("2026-01-05T10:05:00Z");
  store_.record_failure(id, "fourth");
  EXPECT_TRUE(meta(id).job.enabled);
  EXPECT_EQ(meta(id).consecutive_errors, 4u);
  EXPECT_EQ(meta(id).job.next_run, at_time("2026-01-05T10:06:00Z"));
  EXPECT_EQ(meta(id).job.last_run, now_);
  {
    kestovan::test::LogCapture logs("kernel");
    store_.record_failure(id, "fifth");
    EXPECT_TRUE(
        logs.has("warning Auto-disabling cron job after repeated failures job_id=" + id.to_string() + " errors=5"))
        << logs.text();
  }
  EXPECT_FALSE(meta(id).job.enabled);
  EXPECT_EQ(meta(id).job.next_run, at_time("2026-01-05T10:06:00Z"));

  // Turning it off keeps the next run; on again counts from now and resets the count.
  now_ = at_time("2026-01-05T12:00:00Z");
  ASSERT_TRUE(store_.set_enabled(id, false));
  EXPECT_EQ(meta(id).job.next_run, at_time("2026-01-05T10:06:00Z"));
  ASSERT_TRUE(store_.set_enabled(id, true));
  EXPECT_EQ(meta(id).consecutive_errors, 0u);
  EXPECT_EQ(meta(id).job.next_run, at_time("2026-01-05T12:01:00Z"));
  store_.record_failure(id, "again");
  store_.record_success(id);
  EXPECT_EQ(meta(id).last_status, "ok");
  EXPECT_EQ(meta(id).consecutive_errors, 0u);
  EXPECT_EQ(
      store_.set_enabled(types::CronJobId::generate(), true).error().to_string().find("Internal error: Cron job "), 0u);

  const auto once = add(job("once"), /*one_shot=*/true);
  store_.record_failure(once, "not yet");
  EXPECT_TRUE(store_.get_meta(once).has_value());
  store_.record_success(once);
  EXPECT_FALSE(store_.get_meta(once).has_value());
  // A job removed while it ran: nothing happens.
  store_.record_success(once);
  store_.record_failure(once, "late");
  EXPECT_FALSE(store_.get_meta(once).has_value());
}

TEST_F(CronStoreTest, DueJobsAreHandedOutOncePerDueTime) {
  const auto interval = add(job("interval"));
  const auto cron = add(job("cron", CronScheduleAlternatives::Cron{"*/5 * * * *", std::nullopt}));
  const auto off = add(job("off"));
  ASSERT_TRUE(store_.set_enabled(off, false));
  auto one_time = job("one time", CronScheduleAlternatives::At{at_time("2026-01-05T10:03:00Z")});
  const auto at = add(one_time);

  now_ = at_time("2026-01-05T10:05:00Z");
  auto names = [](const std::vector<types::CronJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(store_.due_jobs()), (std::vector<std::string>{"cron", "interval", "one time"}));
  EXPECT_TRUE(store_.due_jobs().empty());  // the same second: nothing twice
  EXPECT_EQ(meta(interval).job.next_run, at_time("2026-01-05T10:06:00Z"));
  EXPECT_EQ(meta(cron).job.next_run, at_time("2026-01-05T10:10:00Z"));
  // A passed one-time instant leaves the job without a next run, so it is not run again at
  // every pass while it stays (after a failure, or disabled and on again).
  EXPECT_EQ(meta(at).job.next_run, std::nullopt);
  now_ = at_time("2026-01-05T11:00:00Z");
  store_.record_failure(at, "failed");
  EXPECT_EQ(meta(at).job.next_run, std::nullopt);
  ASSERT_TRUE(store_.set_enabled(at, true));
  EXPECT_EQ(names(store_.due_jobs()), (std::vector<std::string>{"cron", "interval"}));
}

TEST_F(CronStoreTest, ClaimingForARunNow) {
  const auto id = add(job("claim"));
  EXPECT_EQ(store_.try_claim_for_run(id).value().next_run, at_time("2026-01-05T10:01:00Z"));
  EXPECT_EQ(meta(id).job.next_run, at_time("2026-01-05T10:01:00Z"));  // a future run stays
  now_ = at_time("2026-01-05T10:02:30Z");
  ASSERT_TRUE(store_.try_claim_for_run(id).has_value());
  EXPECT_EQ(meta(id).job.next_run, at_time("2026-01-05T10:03:30Z"));  // the tick will not run it too
  ASSERT_TRUE(store_.set_enabled(id, false));
  EXPECT_EQ(store_.try_claim_for_run(id).error(), CronRunClaimError::Disabled);
  EXPECT_EQ(store_.try_claim_for_run(types::CronJobId::generate()).error(), CronRunClaimError::NotFound);
}

TEST_F(CronStoreTest, LookupsAndRemoval) {
  const auto other = types::AgentId::generate();
  const auto id = add(job("mine"));
  add(make_job("theirs", other, every(60), now_));
  EXPECT_EQ(store_.find_first_job_id_by_name("mine"), id);
  EXPECT_EQ(store_.find_first_job_id_by_name("Mine"), std::nullopt);
  EXPECT_EQ(store_.list_jobs(agent_).size(), 1u);
  EXPECT_EQ(store_.remove_job(id).value().name, "mine");
  EXPECT_EQ(store_.remove_job(id).error().to_string(), "Internal error: Cron job " + id.to_string() + " not found");
  EXPECT_TRUE(store_.list_jobs(agent_).empty());
}

// ---- maintenance ---------------------------------------------------------------------------

TEST_F(CronStoreTest, NameDedupeIsPerAgentExceptForCuratedNames) {
  const auto a = agent_id("aaaaaaaa-0000-4000-8000-000000000000");
  const auto b = agent_id("bbbbbbbb-0000-4000-8000-000000000000");
  auto put = [&](std::string_view id, std::string name, const types::AgentId& agent) {
    auto j = make_job(std::move(name), agent, every(60), now_);
    j.id = job_id(id);
    add(j);
  };
  put("03000000-0000-4000-8000-000000000000", "daily summary", a);
  put("01000000-0000-4000-8000-000000000000", "daily summary", a);
  put("02000000-0000-4000-8000-000000000000", "daily summary", b);
  put("06000000-0000-4000-8000-000000000000", "kestovan-agent-health-monitor", a);
  put("05000000-0000-4000-8000-000000000000", "kestovan-agent-health-monitor", b);
  put("04000000-0000-4000-8000-000000000000", "plix-upstream-sync", b);
  kestovan::test::LogCapture logs("kernel");
  EXPECT_EQ(store_.dedupe_jobs_by_name(), 2u);
  EXPECT_TRUE(logs.has("info Removed duplicate cron jobs (same name) removed=2")) << logs.text();
  std::vector<std::string> left;
  for (const auto& m : store_.all_jobs()) left.push_back(m.job.id.to_string().substr(0, 2));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"01", "02", "04", "05"}));
  EXPECT_EQ(store_.dedupe_jobs_by_name(), 0u);
}

TEST_F(CronStoreTest, PlixRunSignatureDedupe) {
  using PlixRun = CronActionAlternatives::PlixRun;
  const PlixRun base_run{"reports/daily.plix", "reports", std::nullopt, 60, true, nlohmann::json{{"k", 1}}};
  const types::CronSchedule cron_sched = CronScheduleAlternatives::Cron{"0 8 * * *", "Europe/Berlin"};
  struct Case {
    const char* what;
    types::CronSchedule second_schedule;
    PlixRun second_run;
    bool other_agent;
    std::size_t removed;
  };
  PlixRun other_frame = base_run;
  other_frame.frame = nlohmann::json{{"k", 2}};
  PlixRun no_frame = base_run;
  no_frame.frame.reset();
  PlixRun other_output = base_run;
  other_output.json_output = false;
  const Case cases[] = {
      {"identical runs under two names", cron_sched, base_run, false, 1},
      {"the same run for two agents", cron_sched, base_run, true, 0},
      {"only the zone differs", CronScheduleAlternatives::Cron{"0 8 * * *", std::nullopt}, base_run, false, 0},
      {"only the spacing differs", CronScheduleAlternatives::Cron{"0  8 * * *", "Europe/Berlin"}, base_run, false, 0},
      {"frames differ", cron_sched, other_frame, false, 0},
      {"one without a frame", cron_sched, no_frame, false, 0},
      {"the output flag differs", cron_sched, other_output, false, 0},
  };
  for (const auto& c : cases) {
    kestovan::test::TempDir home;
    CronScheduler store(home.path(), 100, [this] { return now_; });
    auto first = make_job("first", agent_, cron_sched, now_);
    first.id = job_id(kIdA);
    first.action = base_run;
    auto second = make_job("second", c.other_agent ? types::AgentId::generate() : agent_, c.second_schedule, now_);
    second.id = job_id(kIdB);
    second.action = c.second_run;
    auto turn = make_job("a turn", agent_, cron_sched, now_);
    ASSERT_TRUE(store.add_job(first, false));
    ASSERT_TRUE(store.add_job(second, false));
    ASSERT_TRUE(store.add_job(turn, false));
    EXPECT_EQ(store.dedupe_plix_run_jobs_same_signature(), c.removed) << c.what;
    EXPECT_TRUE(store.get_meta(job_id(kIdA)).has_value()) << c.what;
    EXPECT_EQ(store.size(), 3u - c.removed) << c.what;
  }
  EXPECT_EQ(plix_run_signature(cron_sched, base_run),
            R"(c:0 8 * * *:Some("Europe/Berlin")|reports/daily.plix|Some("reports")|None|Some(60)|true|{"k":1})");
}

TEST_F(CronStoreTest, ReassignmentAndRemovalOfAgentsJobs) {
  const auto to = types::AgentId::generate();
  // Disabled after failures: a missing agent turns it on again, other causes do not.
  auto disabled = [&](std::string name, std::string status) {
    const auto id = add(job(std::move(name)));
    for (int i = 0; i < 5; ++i) store_.record_failure(id, status);
    return id;
  };
  const auto missing = disabled("missing", "Agent not found: x");
  const auto timeout = disabled("timeout", "timed out after 60s");
  const auto shouting = disabled("shouting", "Agent NOT FOUND");
  const auto enabled = add(job("enabled"));
  now_ = at_time("2026-01-05T11:00:00Z");  // every next run has passed

  kestovan::test::LogCapture logs("kernel");
  EXPECT_EQ(store_.reassign_agent_jobs(agent_, to), 4u);
  EXPECT_TRUE(logs.has("info Reassigned cron jobs to new agent old_agent=" + agent_.to_string())) << logs.text();
  EXPECT_TRUE(meta(missing).job.enabled);
  EXPECT_EQ(meta(missing).job.next_run, at_time("2026-01-05T11:01:00Z"));
  EXPECT_FALSE(meta(timeout).job.enabled);
  EXPECT_FALSE(meta(shouting).job.enabled);
  EXPECT_EQ(meta(timeout).consecutive_errors, 0u);
  EXPECT_EQ(meta(enabled).job.next_run, at_time("2026-01-05T10:01:00Z"));  // kept, so due at the next tick
  EXPECT_EQ(meta(enabled).job.agent_id, to);

  // From missing agents: only with a fallback among the valid ones; every moved job is
  // rescheduled from now.
  const auto fallback = types::AgentId::generate();
  EXPECT_EQ(store_.reassign_jobs_from_missing_agents({agent_}, fallback), 0u);
  EXPECT_EQ(store_.reassign_jobs_from_missing_agents({}, fallback), 0u);
  EXPECT_EQ(store_.reassign_jobs_from_missing_agents({fallback}, fallback), 4u);
  EXPECT_EQ(meta(enabled).job.next_run, at_time("2026-01-05T11:01:00Z"));
  EXPECT_EQ(meta(timeout).job.agent_id, fallback);
  EXPECT_FALSE(meta(timeout).job.enabled);

  EXPECT_EQ(store_.remove_agent_jobs(agent_), 0u);
  EXPECT_EQ(store_.remove_agent_jobs(fallback), 4u);
  EXPECT_TRUE(logs.has("info Removed cron jobs for deleted agent agent=" + fallback.to_string() + " count=4"));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(CronStoreTest, DiscontinuedCuratedPlixJobs) {
  auto plix = [&](std::string name) {
    auto j = job(std::move(name));
    j.action = CronActionAlternatives::PlixRun{"x.plix", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
    return add(j);
  };
  const auto listed = plix("kestovan-agent-health-monitor");
  const auto dropped = plix("kestovan-old-digest");
  const auto upstream = plix("plix-upstream-gone");
  const auto users = plix("my-own-program");
  const auto turn = add(job("kestovan-not-a-program"));
  EXPECT_EQ(store_.remove_discontinued_curated_plix_jobs({"kestovan-agent-health-monitor"}), 2u);
  EXPECT_TRUE(store_.get_meta(listed));
  EXPECT_FALSE(store_.get_meta(dropped));
  EXPECT_FALSE(store_.get_meta(upstream));
  EXPECT_TRUE(store_.get_meta(users));
  EXPECT_TRUE(store_.get_meta(turn));

  CronScheduler empty(dir_.path(), 10);
  EXPECT_EQ(empty.remove_discontinued_curated_plix_jobs({}), 0u);
  EXPECT_EQ(empty.dedupe_jobs_by_name(), 0u);
  EXPECT_EQ(empty.dedupe_plix_run_jobs_same_signature(), 0u);
  EXPECT_EQ(empty.reassign_agent_jobs(agent_, agent_), 0u);
  EXPECT_EQ(empty.remove_agent_jobs(agent_), 0u);
}

TEST(CronComputeNextRun, AtEveryAndCron) {
  const auto after = at_time("2026-01-05T10:00:00.25Z");
  EXPECT_EQ(compute_next_run_after(CronScheduleAlternatives::Every{60}, after), at_time("2026-01-05T10:01:00.25Z"));
  EXPECT_EQ(compute_next_run_after(CronScheduleAlternatives::At{at_time("2020-01-01T00:00:00Z")}, after),
            at_time("2020-01-01T00:00:00Z"));
  EXPECT_EQ(compute_next_run_after(CronScheduleAlternatives::Cron{"0 8 * * *", "Europe/Berlin"}, after),
            at_time("2026-01-06T07:00:00Z"));
  // An interval past the representable range stays in the future instead of wrapping.
  EXPECT_GT(compute_next_run_after(CronScheduleAlternatives::Every{UINT64_MAX}, after), after);
}

}  // namespace
}  // namespace kestovan::kernel::cron
