// The cron job runner: one due job's action, then its reports in a fixed order: job store,
// audit, event.

#include "kestovan/kernel/cron_runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/kernel/cron/session_output.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/plix_library.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/tools/script_run/script_run.hpp"
#include "kestovan/runtime/tools/workspace_action_tools.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Actions = types::CronActionAlternatives;
using Sys = types::SystemEventAlternatives;
using RunOutcome = std::expected<std::string, std::string>;

namespace {

// `work` against a limit of `secs` seconds: nothing when the limit came first, and the work is
// then dropped where it stands.
template <class T>
asio::awaitable<std::optional<T>> within_secs(asio::awaitable<T> work, std::uint64_t secs) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Far-off limits saturate instead of overflowing the clock.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  timer.expires_after(std::chrono::seconds(std::min(secs, kMaxSecs)));
  auto [order, work_error, outcome, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (work_error) std::rethrow_exception(work_error);
    co_return std::move(outcome);
  }
  (void)timer_error;
  co_return std::nullopt;
}

}  // namespace

// The reporting steps every kind ends with.
class CronReport {
 public:
  CronReport(DuskwellKernel& k, const types::CronJob& job, std::string kind, std::string detail)
      : k_(k), job_(job), kind_(std::move(kind)), detail_(std::move(detail)) {}

  const std::string& detail() const { return detail_; }

  void record_only(const std::string& error) const {
    if (auto store = k_.services().cron->store()) store->record_failure(job_.id, error);
  }
  void audit(AuditAction action, std::string_view outcome) const {
    (void)k_.services().audit->record(job_.agent_id.to_string(), action, detail_,
                                      base::utf8::truncate(outcome, kCronAuditCutBytes));
  }
  // Payloads are built before the awaits: GCC 12 mishandles temporaries inside co_await.
  asio::awaitable<void> failed_event(const std::string& error) const {
    types::EventPayload payload(
        types::SystemEvent(Sys::CronJobFailed{job_.id.to_string(), job_.name, job_.agent_id,
                                              std::string(base::utf8::truncate(error, kCronEventCutBytes)), kind_}));
    co_await publish(std::move(payload));
  }
  asio::awaitable<void> completed_event(std::string_view delivered) const {
    types::EventPayload payload(types::SystemEvent(
        Sys::CronJobCompleted{job_.id.to_string(), job_.name, job_.agent_id,
                              std::string(base::utf8::truncate(delivered, kCronEventCutBytes)), kind_}));
    co_await publish(std::move(payload));
  }
  asio::awaitable<RunOutcome> full_failure(std::string error) const {
    record_only(error);
    audit(AuditAction::CronJobFailure, error);
    co_await failed_event(error);
    co_return std::unexpected(std::move(error));
  }
  void success(std::string_view outcome) const {
    if (auto store = k_.services().cron->store()) store->record_success(job_.id);
    audit(AuditAction::CronJobOutput, outcome);
  }
  asio::awaitable<void> publish(types::EventPayload payload) const {
    types::Event event =
        types::Event::create(types::AgentId::generate(),
                             types::EventTarget(types::EventTargetAlternatives::Broadcast{}), std::move(payload));
    co_await k_.publish_event(std::move(event));
  }

 private:
  DuskwellKernel& k_;
  const types::CronJob& job_;
  std::string kind_;
  std::string detail_;
};

namespace {

// The manifest's "hand_allowed_env" when it is a list of texts, else none.
std::vector<std::string> hand_allowed_env_of(const types::AgentManifest& manifest) {
  auto it = manifest.metadata.find("hand_allowed_env");
  if (it == manifest.metadata.end() || !it->second.is_array()) return {};
  std::vector<std::string> names;
  for (const auto& name : it->second) {
    if (!name.is_string()) return {};
    names.push_back(name.get<std::string>());
  }
  return names;
}

std::string short_detail(const types::CronJob& job) {
  return fmt::format("job={}, id={}", job.name, job.id.to_string());
}

asio::awaitable<std::expected<void, std::string>> deliver(DuskwellKernel& k, const types::CronJob& job,
                                                          const std::string& text) {
  types::AgentId agent = job.agent_id;
  std::string copy = text;
  types::CronDelivery delivery = job.delivery;
  co_return co_await cron_deliver_response(k, agent, std::move(copy), std::move(delivery));
}

asio::awaitable<RunOutcome> run_system_event(DuskwellKernel& k, const types::CronJob& job,
                                             const Actions::SystemEvent& a) {
  CronReport report(k, job, "system_event", short_detail(job));
  std::string bytes;
  try {
    // nlohmann's objects keep their keys in byte order: job_id, text, type.
    bytes = nlohmann::json{{"type", "cron." + job.name}, {"text", a.text}, {"job_id", job.id.to_string()}}.dump();
  } catch (const nlohmann::json::exception&) {
    bytes.clear();
  }
  types::EventPayload payload(base::Bytes(bytes.begin(), bytes.end()));
  co_await report.publish(std::move(payload));
  report.success("ok");
  co_return std::string("system event published");
}

asio::awaitable<RunOutcome> run_agent_turn(DuskwellKernel& k, const types::CronJob& job, const Actions::AgentTurn& a) {
  CronReport report(k, job, "agent_turn", short_detail(job));
  const std::uint64_t limit = a.timeout_secs.value_or(kCronDefaultTurnSecs);
  std::shared_ptr<runtime::KernelHandle> handle = k.kernel_handle();
  auto work = k.send_message_with_handle(job.agent_id, a.message, std::move(handle), std::nullopt, std::nullopt);
  auto turn = co_await within_secs(std::move(work), limit);
  std::string error;
  if (!turn)
    error = fmt::format("timed out after {}s", limit);
  else if (!*turn)
    error = turn->error().to_string();
  if (!error.empty()) co_return co_await report.full_failure(std::move(error));
  std::string reply = std::move((*turn)->response);
  if (auto delivered = co_await deliver(k, job, reply); !delivered)
    co_return co_await report.full_failure(std::move(delivered.error()));
  report.success(base::utf8::trim(reply));
  co_return reply;
}

asio::awaitable<RunOutcome> run_workflow_job(DuskwellKernel& k, const types::CronJob& job,
                                             const Actions::WorkflowRun& a) {
  CronReport report(k, job, "workflow_run", short_detail(job));
  const std::uint64_t limit = a.timeout_secs.value_or(kCronDefaultTurnSecs);
  std::optional<workflow::WorkflowId> id;
  if (auto uuid = base::Uuid::parse(a.workflow_id)) {
    id = workflow::WorkflowId(*uuid);
  } else {
    for (const auto& w : k.workflow_engine().list_workflows()) {
      if (w.name == a.workflow_id) {
        id = w.id;
        break;
      }
    }
  }
  if (!id) {
    std::string error = fmt::format("workflow not found: {}", a.workflow_id);
    report.record_only(error);
    co_await report.failed_event(error);
    co_return std::unexpected(std::move(error));
  }
  auto work = k.run_workflow(*id, a.input.value_or(""));
  auto run = co_await within_secs(std::move(work), limit);
  if (!run) {
    std::string timed_out = fmt::format("workflow timed out after {}s", limit);
    co_return co_await report.full_failure(std::move(timed_out));
  }
  if (!*run) {
    std::string error = run->error().to_string();
    report.record_only(error);
    report.audit(AuditAction::CronJobFailure, error);
    co_return std::unexpected(std::move(error));
  }
  std::string output = std::move((*run)->output);
  if (auto delivered = co_await deliver(k, job, output); !delivered)
    co_return co_await report.full_failure(std::move(delivered.error()));
  report.success("ok");
  co_return output;
}

// The job's agent runs one action of its workspace through the script runner, as the
// workspace_action tool would.
asio::awaitable<RunOutcome> run_workspace_action_job(DuskwellKernel& k, const types::CronJob& job,
                                                     const Actions::WorkspaceAction& w) {
  CronReport report(k, job, "workspace_action",
                    fmt::format("job={}, id={}, workspace_action={}", job.name, job.id.to_string(), w.action_name));
  std::optional<types::AgentEntry> entry = k.registry().get(job.agent_id);
  if (!entry) {
    std::string error =
        fmt::format("workspace action `{}` failed: agent `{}` not found", w.action_name, job.agent_id.to_string());
    report.record_only(error);
    co_return std::unexpected(std::move(error));
  }
  if (!entry->manifest.workspace) {
    std::string error = fmt::format("workspace action `{}` failed: agent has no workspace configured", w.action_name);
    report.record_only(error);
    co_return std::unexpected(std::move(error));
  }
  const std::filesystem::path root = resolve_agent_workspace(entry->manifest, k.config());
  runtime::tools::ScriptRunContext context;
  context.allowed_env_names = hand_allowed_env_of(entry->manifest);
  context.workspace_root = root;
  context.library_dir = k.config().home_dir / "plix-library";
  context.agent_id = job.agent_id.to_string();
  context.process_manager = k.process_manager();
  context.exec_policy = entry->manifest.exec_policy;
  entry.reset();
  runtime::tools::WorkspaceActionOverrides overrides;
  if (!w.args.empty()) overrides.extra_args = w.args;
  if (!w.env.empty()) overrides.env = w.env;
  overrides.mode = w.mode;
  overrides.timeout_seconds = w.timeout_secs;
  auto ran = co_await runtime::tools::execute_workspace_action_direct(
      root, w.action_name, std::move(overrides), std::move(context), runtime::tools::script_runner_service());
  if (!ran) co_return co_await report.full_failure(std::move(ran.error()));
  const std::string trimmed(base::utf8::trim(*ran));
  if (auto delivered = co_await deliver(k, job, trimmed); !delivered)
    co_return co_await report.full_failure(std::move(delivered.error()));
  report.success(trimmed);
  co_await report.completed_event(trimmed);
  co_return std::move(*ran);
}

asio::awaitable<RunOutcome> run_learning_aggregate(DuskwellKernel& k, const types::CronJob& job,
                                                   const Actions::LearningAggregate& a) {
  CronReport report(k, job, "learning_aggregate",
                    fmt::format("job={}, id={}, learning_aggregate", job.name, job.id.to_string()));
  std::shared_ptr<LearningAggregator> learning = k.services().learning;
  const std::filesystem::path home = k.config().home_dir;
  const std::string agent = job.agent_id.to_string();
  const bool all = a.all_agents;
  auto aggregate = [learning, home, all, agent] { return learning->run(home, all, agent); };
  auto joined = co_await base::run_blocking(std::move(aggregate));
  std::expected<nlohmann::json, std::string> result = std::unexpected(std::string());
  if (joined)
    result = std::move(*joined);
  else
    result = std::unexpected(fmt::format("offline learning aggregate join: {}", joined.error().message));
  if (!result) {
    // Recorded like the other kinds' failures so that repeated failures disable the job; no
    // event, as a successful aggregation publishes none either.
    report.record_only(result.error());
    report.audit(AuditAction::CronJobFailure, result.error());
    co_return std::unexpected(std::move(result.error()));
  }
  std::string text;
  try {
    text = result->dump();
  } catch (const nlohmann::json::exception&) {
    text = "{}";
  }
  report.success(text);
  co_return text;
}

// The frame file of one run: private to the kernel's user, never an existing file, and gone
// when the run ends, whatever the outcome.
class PlixFrameTempFile {
 public:
  explicit PlixFrameTempFile(fs::path path) : path_(std::move(path)) {}
  PlixFrameTempFile(const PlixFrameTempFile&) = delete;
  PlixFrameTempFile& operator=(const PlixFrameTempFile&) = delete;
  ~PlixFrameTempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path path_;
};

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()).message());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

std::string exit_wording(const base::ChildExit& status) {
  if (auto code = status.code()) return fmt::format("exit status: {}", *code);
  const int sig = status.signal().value_or(0);
  const char* abbrev = sigabbrev_np(sig);
  std::string out = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
  if (WCOREDUMP(status.raw)) out += " (core dumped)";
  return out;
}

// What the program printed, as the job's output text.
std::string plix_output_text(const base::ChildRunResult& run, bool json_output) {
  const std::string out = base::utf8::sanitize(run.out.bytes);
  const std::string err = base::utf8::sanitize(run.err.bytes);
  std::string text;
  bool json_done = false;
  if (json_output) {
    const auto parsed = nlohmann::json::parse(base::utf8::trim(out), nullptr, false);
    if (!parsed.is_discarded()) {
      try {
        text = parsed.dump(2);
      } catch (const nlohmann::json::exception&) {
        text = std::string(base::utf8::trim(out));
      }
      json_done = true;
    }
  }
  if (!json_done) text = base::utf8::trim(err).empty() ? out : fmt::format("{}\n--- stderr ---\n{}", out, err);
  if (run.out.truncated || run.err.truncated)
    text = fmt::format("{}\n... [cron plix stdout/stderr truncated per resource limits]", text);
  return text;
}

asio::awaitable<RunOutcome> run_plix_job(DuskwellKernel& k, const types::CronJob& job, const Actions::PlixRun& a) {
  CronReport report(k, job, "plix_run",
                    fmt::format("job={}, id={}, program={}", job.name, job.id.to_string(), a.program_path));
  const fs::path& home = k.config().home_dir;
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(a.timeout_secs.value_or(kPlixDefaultSecs), kPlixMinSecs, kPlixMaxSecs);
  auto fail_quietly = [&](std::string error) -> RunOutcome {
    report.record_only(error);
    return std::unexpected(std::move(error));
  };
  auto program = plix_library::resolve_program_under_plix_library(home, a.program_path);
  if (!program) co_return fail_quietly(std::move(program.error()));
  auto cwd = plix_library::resolve_cwd_under_plix_library(home, a.cwd);
  if (!cwd) co_return fail_quietly(std::move(cwd.error()));
  const plix_library::PlixBinary binary = plix_library::resolve_plix_binary(home, a.plix_binary);
  if (binary.preferred_ignored)
    kernel_log()->warn("Ignoring plix_binary of cron job {}: it is not the plix this kernel runs ({})", job.name,
                       binary.command);

  base::ChildSpec command;
  command.program = binary.command;
  command.args = {"run", "--enable-adapter", "http"};
  if (a.json_output) command.args.push_back("--json");
  std::optional<PlixFrameTempFile> frame_file;
  if (a.frame) {
    const fs::path path =
        fs::temp_directory_path() / fmt::format("kestovan-plix-frame-{}.json", base::Uuid::v4().to_string());
    std::string bytes;
    try {
      bytes = a.frame->dump();
    } catch (const nlohmann::json::exception& e) {
      co_return fail_quietly(fmt::format("plix frame JSON: {}", e.what()));
    }
    if (auto written = write_private_file(path, bytes); !written)
      co_return fail_quietly(fmt::format("plix frame temp file: {}", written.error()));
    frame_file.emplace(path);
    command.args.push_back("--frame-json");
    command.args.push_back("@" + path.string());
  }
  command.args.push_back(plix_library::path_for_subprocess(*program));
  command.cwd = *cwd;
  // The allowlisted environment with the agent's own settings, never the kernel's whole one.
  k.prepare_plix_command(command, job.agent_id);

  base::ChildRunOptions options;
  options.timeout = std::chrono::seconds(limit);
  options.out.max_bytes = kPlixStdoutCapBytes;
  options.err.max_bytes = kPlixStderrCapBytes;
  const std::string shown = command.program;
  base::ChildRunResult run = co_await base::async_run_child(std::move(command), std::move(options));
  if (!run.started) {
    std::string error = fmt::format("failed to spawn plix ({}): {}", shown, run.start_error.message());
    if (run.start_error == std::errc::no_such_file_or_directory)
      error += " — Install PLIX or set KESTOVAN_PLIX_BIN to the full path to the `plix` executable.";
    co_return co_await report.full_failure(std::move(error));
  }
  if (run.timed_out) co_return co_await report.full_failure(fmt::format("plix run timed out after {}s", limit));
  std::string text = plix_output_text(run, a.json_output);
  if (!run.success()) {
    std::string wording = run.exit ? exit_wording(*run.exit) : std::string("an unknown status");
    co_return co_await report.full_failure(fmt::format("plix exited with {}: {}", wording, base::utf8::trim(text)));
  }
  const std::string trimmed(base::utf8::trim(text));
  if (!cron::cron_success_suppresses_session_append(job.name, a.program_path))
    co_await cron::append_cron_output_to_agent_session(k, job.agent_id, job.id, job.name, a.program_path,
                                                       a.json_output, trimmed);
  if (auto delivered = co_await deliver(k, job, trimmed); !delivered)
    co_return co_await report.full_failure(std::move(delivered.error()));
  report.success(trimmed);
  co_await report.completed_event(trimmed);
  co_return text;
}

}  // namespace

asio::awaitable<RunOutcome> cron_run_job(DuskwellKernel& k, types::CronJob job) {
  (void)k.services().audit->record(job.agent_id.to_string(), AuditAction::CronJobRun, short_detail(job), "started");
  const auto& action = job.action.value;
  if (const auto* a = std::get_if<Actions::SystemEvent>(&action)) co_return co_await run_system_event(k, job, *a);
  if (const auto* a = std::get_if<Actions::AgentTurn>(&action)) co_return co_await run_agent_turn(k, job, *a);
  if (const auto* a = std::get_if<Actions::WorkflowRun>(&action)) co_return co_await run_workflow_job(k, job, *a);
  if (const auto* a = std::get_if<Actions::LearningAggregate>(&action))
    co_return co_await run_learning_aggregate(k, job, *a);
  if (const auto* a = std::get_if<Actions::PlixRun>(&action)) co_return co_await run_plix_job(k, job, *a);
  co_return co_await run_workspace_action_job(k, job, std::get<Actions::WorkspaceAction>(action));
}

}  // namespace kestovan::kernel
