#include "kestovan/runtime/tools/process_manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "runtime_log.hpp"
#include "tools/async_lock.hpp"

namespace kestovan::runtime::tools {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One stream's lines, oldest first, bounded in lines and in bytes.
struct Lines {
  std::deque<std::string> lines;
  std::size_t bytes = 0;

  void push(std::string line) {
    if (lines.size() >= ProcessManager::kMaxLines) drop_front(ProcessManager::kTrimLines);
    bytes += line.size();
    lines.push_back(std::move(line));
    while (bytes > ProcessManager::kMaxBufferBytes && lines.size() > 1) drop_front(1);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines.clear();
    bytes = 0;
    return out;
  }

 private:
  void drop_front(std::size_t n) {
    for (std::size_t i = 0; i < n && !lines.empty(); ++i) {
      bytes -= lines.front().size();
      lines.pop_front();
    }
  }
};

// Both streams under one lock, so a poll takes them at one instant.
struct Output {
  std::mutex mu;
  Lines out, err;
  // Readers still draining a pipe; an exit is reported only once they are done, so a poll
  // after "not alive" sees every line.
  std::atomic<int> open_readers = 0;
  // The readers and the exit watcher run on one strand; these two are touched only there.
  // The watcher's timer while it waits for the readers (the last one to finish wakes it), and
  // the chunks read so far, so a slow drain that still moves is not cut off.
  asio::steady_timer* drain_wait = nullptr;
  std::uint64_t chunks_read = 0;
};

// Waits at most this long for the readers after the child exited: a grandchild that keeps a
// pipe open must not keep the process looking alive.
constexpr auto kDrainWait = std::chrono::seconds(2);

// The write end of the child's standard input. It is bound to an executor only while a write
// runs, so a record never outlives the runtime it was used on.
struct Stdin {
  explicit Stdin(base::UniqueFd f) : fd(std::move(f)) {}
  base::UniqueFd fd;
  detail::AsyncLock lock;  // writes to one process never interleave
};

// Lends the descriptor to a stream for one write and takes it back, whatever happens.
struct LentDescriptor {
  asio::posix::stream_descriptor stream;
  ~LentDescriptor() { (void)stream.release(); }
};

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::os_error_text(ec.value());
  return ec.message();
}

// Reads one stream into its buffer line by line until it ends. Invalid UTF-8 is replaced and a
// line longer than the cap is cut, so a child can neither stop the reading nor flood memory.
asio::awaitable<void> read_lines(asio::posix::stream_descriptor pipe, std::shared_ptr<Output> output, bool is_err) {
  struct Done {
    Output& output;
    bool finished = false;
    // At the end of the stream the last reader wakes the exit watcher.
    void finish() {
      finished = true;
      if (--output.open_readers == 0 && output.drain_wait) output.drain_wait->cancel();
    }
    ~Done() {
      if (!finished) --output.open_readers;
    }
  } done{*output};
  std::string pending;
  bool overflow = false;
  auto emit = [&] {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    std::string line = base::utf8::sanitize(pending);
    if (line.size() > ProcessManager::kMaxLineBytes)
      line.resize(base::utf8::floor_char_boundary(line, ProcessManager::kMaxLineBytes));
    pending.clear();
    overflow = false;
    std::lock_guard lock(output->mu);
    (is_err ? output->err : output->out).push(std::move(line));
  };
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    ++output->chunks_read;
    std::string_view data(buf.data(), n);
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      // Kept up to the cap (plus room to find the character boundary); the rest is dropped.
      if (!overflow) {
        std::size_t room =
            ProcessManager::kMaxLineBytes + 4 - std::min(pending.size(), ProcessManager::kMaxLineBytes + 4);
        pending.append(part.substr(0, room));
        if (part.size() > room) overflow = true;
      }
      if (nl == std::string_view::npos) break;
      emit();
      data.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty() || overflow) emit();
  done.finish();
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::optional<std::string> nul_field(const ProcessStart& r) {
  auto has = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has(r.command)) return "command";
  for (const auto& a : r.args)
    if (has(a)) return "args";
  if (r.env)
    for (const auto& [k, v] : *r.env)
      if (has(k) || has(v) || k.empty() || k.find('=') != std::string::npos) return "env";
  if (r.cwd && has(*r.cwd)) return "cwd";
  return std::nullopt;
}

std::string start_failure(const ProcessStart& r, const std::string& error) {
  std::string text = r.args.empty()
                         ? "Failed to start process `" + r.command + "`: " + error
                         : "Failed to start process `" + r.command + "` with args `" + join(r.args) + "`: " + error;
  if (error.contains("No such file or directory") || error.contains("entity not found") ||
      error.contains("cannot find the file") || error.contains("The system cannot find the file")) {
    text +=
        " Hint: the executable was not found on PATH for this working directory — pass an absolute path to the "
        "interpreter (e.g. `/path/to/venv/bin/python3`) and set `cwd` to the directory that contains your script, "
        "`venv/`, or `.env`.";
  } else if (base::ascii_lower(error).contains("permission denied") || error.contains("access is denied")) {
    text +=
        " Hint: permission denied when spawning — check file mode (chmod +x) or Gatekeeper / antivirus blocks on "
        "the binary path.";
  }
  return text;
}

std::string not_owned(const std::string& id) { return "Process '" + id + "' not found or not owned by this agent"; }
std::string not_found(const std::string& id) { return "Process '" + id + "' not found"; }

}  // namespace

struct ProcessManager::Record {
  std::string id;
  std::string agent_id;
  std::string command;
  Clock::time_point started_at;
  std::optional<Clock::time_point> exited_at;  // under the manager's lock
  std::uint32_t pid = 0;
  base::ChildProcess child;
  std::shared_ptr<Stdin> stdin;
  std::shared_ptr<Output> output;
};

// Notices the child's exit as soon as it happens and reaps it.
asio::awaitable<void> ProcessManager::watch_exit(std::weak_ptr<ProcessManager> manager, std::weak_ptr<Record> record,
                                                 int exit_fd) {
  auto ex = co_await asio::this_coro::executor;
  if (exit_fd >= 0) {
    asio::posix::stream_descriptor fd(ex, exit_fd);
    co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  } else {
    asio::steady_timer timer(ex);
    for (;;) {
      auto r = record.lock();
      if (!r || r->child.try_wait()) break;
      r.reset();
      timer.expires_after(std::chrono::milliseconds(200));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  auto r = record.lock();
  if (!r || !r->child.try_wait()) co_return;
  // Waits for the readers' end of stream; gives up only once they have read nothing for
  // kDrainWait (a grandchild holding a pipe open), not while a slow drain still moves.
  asio::steady_timer drain(ex);
  auto& out = *r->output;
  for (auto seen = out.chunks_read; out.open_readers.load() > 0;) {
    drain.expires_after(kDrainWait);
    out.drain_wait = &drain;
    co_await drain.async_wait(asio::as_tuple(asio::use_awaitable));
    out.drain_wait = nullptr;
    if (out.open_readers.load() == 0 || out.chunks_read == seen) break;
    seen = out.chunks_read;
  }
  if (auto m = manager.lock()) m->on_exit(r);
}

ProcessManager::ProcessManager(std::size_t max_per_agent, std::shared_ptr<AgentPidRegistry> registry)
    : max_per_agent_(max_per_agent), registry_(std::move(registry)) {}

std::shared_ptr<ProcessManager> ProcessManager::with_pid_registry(std::size_t max_per_agent,
                                                                  std::shared_ptr<AgentPidRegistry> registry) {
  return std::shared_ptr<ProcessManager>(new ProcessManager(max_per_agent, std::move(registry)));
}

ProcessManager::~ProcessManager() = default;

std::shared_ptr<ProcessManager::Record> ProcessManager::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = processes_.find(id);
  return it == processes_.end() ? nullptr : it->second;
}

asio::awaitable<std::expected<std::string, std::string>> ProcessManager::start(ProcessStart request) {
  auto ex = co_await asio::this_coro::executor;
  co_return launch(request, ex);
}

// Not a coroutine: g++ 12 mishandles aggregates and temporaries built inside coroutine bodies.
std::expected<std::string, std::string> ProcessManager::launch(const ProcessStart& request,
                                                               const asio::any_io_executor& ex) {
  if (auto field = nul_field(request))
    return std::unexpected("process_start blocked: " + *field + " contains a NUL byte");
  base::ChildSpec plan;
  plan.program = request.command;
  plan.args = request.args;
  plan.env = sandbox_environment(request.allowed_env_names, request.allowed_env_values);
  if (request.env) {
    for (const auto& [name, value] : *request.env) base::env_set(plan.env, name, value);
  }
  if (request.cwd) plan.cwd = *request.cwd;
  plan.stdin_mode = plan.stdout_mode = plan.stderr_mode = base::ChildStdio::Pipe;

  std::shared_ptr<Record> record;
  const auto strand = asio::make_strand(ex);
  {
    // Counting, spawning and inserting under one lock keeps the limit exact.
    std::lock_guard lock(mu_);
    std::size_t count = 0;
    for (const auto& [id, r] : processes_)
      if (r->agent_id == request.agent_id && !r->child.reaped()) ++count;
    if (count >= max_per_agent_)
      return std::unexpected("Agent '" + request.agent_id + "' already has " + std::to_string(count) +
                             " processes (max: " + std::to_string(max_per_agent_) + ")");
    auto child = base::ChildProcess::spawn(plan);
    if (!child) return std::unexpected(start_failure(request, base::os_error_text(child.error())));

    record = std::make_shared<Record>(
        Record{.id = "proc_" + std::to_string(next_id_++),
               .agent_id = request.agent_id,
               .command = request.args.empty() ? request.command : request.command + " " + join(request.args),
               .started_at = Clock::now(),
               .exited_at = std::nullopt,
               .pid = child->pid(),
               .child = std::move(*child),
               .stdin = nullptr,
               .output = std::make_shared<Output>()});
    if (auto in = record->child.take_stdin()) record->stdin = std::make_shared<Stdin>(std::move(in));
    if (auto out = record->child.take_stdout()) {
      ++record->output->open_readers;
      asio::co_spawn(strand, read_lines(asio::posix::stream_descriptor(strand, out.release()), record->output, false),
                     asio::detached);
    }
    if (auto err = record->child.take_stderr()) {
      ++record->output->open_readers;
      asio::co_spawn(strand, read_lines(asio::posix::stream_descriptor(strand, err.release()), record->output, true),
                     asio::detached);
    }
    log()->debug("Started persistent process process_id={} command={} agent={}", record->id, record->command,
                 record->agent_id);
    if (registry_) registry_->register_root(record->pid, record->agent_id, "process_start");
    processes_[record->id] = record;
  }
  int exit_fd = record->child.exit_fd() >= 0 ? ::dup(record->child.exit_fd()) : -1;
  asio::co_spawn(strand, watch_exit(weak_from_this(), record, exit_fd), asio::detached);
  return record->id;
}

void ProcessManager::on_exit(const std::shared_ptr<Record>& record) {
  std::lock_guard lock(mu_);
  auto it = processes_.find(record->id);
  if (it == processes_.end() || it->second != record) return;  // already taken by a kill
  record->exited_at = Clock::now();
  if (registry_) registry_->unregister_root(record->pid);
  std::vector<std::shared_ptr<Record>> exited;
  for (const auto& [id, r] : processes_)
    if (r->agent_id == record->agent_id && r->exited_at) exited.push_back(r);
  if (exited.size() <= kKeptExited) return;
  std::sort(exited.begin(), exited.end(), [](const auto& a, const auto& b) { return *a->exited_at < *b->exited_at; });
  for (std::size_t i = 0; i + kKeptExited < exited.size(); ++i) processes_.erase(exited[i]->id);
}

asio::awaitable<std::expected<ProcessOutput, std::string>> ProcessManager::read(std::string id) {
  co_return take_output(id);
}

std::expected<ProcessOutput, std::string> ProcessManager::take_output(const std::string& id) const {
  auto record = find(id);
  if (!record) return std::unexpected(not_found(id));
  std::lock_guard lock(record->output->mu);
  return ProcessOutput{record->output->out.take(), record->output->err.take()};
}

asio::awaitable<std::expected<void, std::string>> ProcessManager::write_for_agent(std::string id, std::string agent_id,
                                                                                  std::string data) {
  if (auto owned = ensure_agent_owns(id, agent_id); !owned) co_return std::unexpected(owned.error());
  auto record = find(id);
  if (!record) co_return std::unexpected(not_found(id));
  if (!record->stdin) co_return std::unexpected(std::string("Process stdin is closed"));
  // The write waits for the child outside the table: a kill never waits for it.
  auto in = record->stdin;
  co_await in->lock.lock();
  detail::AsyncLockHold hold(in->lock);
  auto ex = co_await asio::this_coro::executor;
  LentDescriptor pipe{asio::posix::stream_descriptor(ex, in->fd.get())};
  auto [ec, n] = co_await asio::async_write(pipe.stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected("Write failed: " + io_error_text(ec));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> ProcessManager::kill(std::string id) {
  std::shared_ptr<Record> record;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) co_return std::unexpected(not_found(id));
    record = std::move(it->second);
    processes_.erase(it);
  }
  if (!record->child.reaped()) {
    if (registry_) registry_->unregister_root(record->pid);
    log()->debug("Killing persistent process process_id={} pid={}", id, record->pid);
  }
  bool gone = true;
  if (record->child.tree_alive()) gone = co_await kill_tree_unix(record->child, kKillGrace);
  if (!gone) {
    std::lock_guard lock(mu_);
    if (registry_ && !record->child.reaped()) registry_->register_root(record->pid, record->agent_id, "process_start");
    processes_.emplace(id, record);
    co_return std::unexpected("Process '" + id +
                              "' did not exit after SIGKILL; it is still listed. Try process_kill again.");
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> ProcessManager::kill_for_agent(std::string id, std::string agent_id) {
  if (auto owned = ensure_agent_owns(id, agent_id); !owned) co_return std::unexpected(owned.error());
  co_return co_await kill(id);
}

asio::awaitable<void> ProcessManager::kill_agent(std::string agent_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : processes_)
      if (r->agent_id == agent_id) ids.push_back(id);
  }
  for (const auto& id : ids) (void)co_await kill(id);
}

std::vector<ProcessInfo> ProcessManager::list(const std::string& agent_id) const {
  std::vector<ProcessInfo> out;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : processes_) {
    if (r->agent_id != agent_id) continue;
    const auto up =
        now > r->started_at ? std::chrono::duration_cast<std::chrono::seconds>(now - r->started_at).count() : 0;
    out.push_back(ProcessInfo{id, r->agent_id, r->command, static_cast<std::uint64_t>(up), !r->exited_at});
  }
  return out;
}

std::expected<void, std::string> ProcessManager::ensure_agent_owns(const std::string& id,
                                                                   const std::string& agent_id) const {
  auto record = find(id);
  if (!record || record->agent_id != agent_id) return std::unexpected(not_owned(id));
  return {};
}

bool ProcessManager::agent_owns_os_pid(const std::string& agent_id, std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : processes_)
    if (r->agent_id == agent_id && r->pid == pid && !r->child.reaped()) return true;
  return false;
}

}  // namespace kestovan::runtime::tools
