#include "kestovan/runtime/tools/script_run/script_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "../capped_text.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/process_manager.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "runtime_log.hpp"
#include "script_url_guard.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using script_runner::ResolvedRunner;
namespace fs = std::filesystem;

constexpr std::uint64_t kOneshotDefaultSecs = 30;
constexpr std::uint64_t kProbeDefaultSecs = 15;
constexpr std::uint64_t kProbeMaxSecs = 60;
constexpr std::chrono::milliseconds kProbeRequestLimit{3000};

const json* script_member(const json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

// A non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> script_unsigned(const json& input, const char* key) {
  const json* v = script_member(input, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::vector<std::string> script_args(const json& input) {
  std::vector<std::string> out;
  if (const json* a = script_member(input, "args"); a && a->is_array())
    for (const auto& e : *a)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::map<std::string, std::string> script_env(const json& input) {
  std::map<std::string, std::string> out;
  if (const json* e = script_member(input, "env"); e && e->is_object())
    for (auto it = e->begin(); it != e->end(); ++it)
      if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
  return out;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

json describe_runner(const ResolvedRunner& r, const fs::path& cwd, std::string_view mode_source) {
  return json{{"cwd", script_runner::path_text(cwd)},
              {"decision_source", std::string(r.decision_source)},
              {"interpreter", r.interpreter},
              {"interpreter_args", r.interpreter_args},
              {"language", std::string(script_runner::language_name(r.language))},
              {"mode_source", std::string(mode_source)},
              {"script_path", script_runner::path_text(r.script_path)}};
}

awaitable<void> probe_pause(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class DefaultScriptRunner final : public ScriptRunner {
 public:
  awaitable<ToolOutcome> run(const json& input, const ScriptRunContext& context) override {
    json owned = input;
    ScriptRunContext ctx = context;
    auto outcome = co_await tool_script_run(std::move(owned), std::move(ctx));
    co_return outcome;
  }
};

}  // namespace

std::string infer_script_run_mode(std::string_view script, const std::vector<std::string>& args, const json& input) {
  if (const json* h = script_member(input, "health_check"); h && h->is_object()) return "daemon";
  std::string text = base::ascii_lower(script);
  if (!args.empty()) text += " " + base::ascii_lower(fmt::format("{}", fmt::join(args, " ")));
  for (std::string_view word : {"gateway", "server", "serve", "daemon", "watch", "uvicorn", "gunicorn", "flask run"})
    if (text.find(word) != std::string::npos) return "daemon";
  return "oneshot";
}

awaitable<ToolOutcome> tool_script_run(json input, ScriptRunContext context) {
  const json* script_v = script_member(input, "script");
  if (!script_v || !script_v->is_string())
    co_return std::unexpected(std::string("script_run: missing required `script` parameter"));
  const std::string script = script_v->get<std::string>();
  std::vector<std::string> args = script_args(input);
  std::map<std::string, std::string> env = script_env(input);
  std::optional<fs::path> cwd;
  if (const json* c = script_member(input, "cwd"); c && c->is_string()) cwd = fs::path(c->get<std::string>());

  std::string mode;
  std::string_view mode_source;
  if (const json* m = script_member(input, "mode"); m && m->is_string()) {
    mode = base::ascii_lower(base::utf8::trim(m->get_ref<const std::string&>()));
    mode_source = "explicit";
  } else {
    mode = infer_script_run_mode(script, args, input);
    mode_source = "inferred";
  }

  std::optional<std::string> hint;
  if (const json* l = script_member(input, "language");
      l && l->is_string() && !base::utf8::trim(l->get_ref<const std::string&>()).empty())
    hint = l->get<std::string>();

  std::vector<fs::path> prefixes;
  if (context.library_dir) prefixes.push_back(*context.library_dir);
  if (context.exec_policy)
    for (const auto& p : context.exec_policy->extra_allowed_path_prefixes)
      if (p.starts_with("/")) prefixes.emplace_back(p);

  auto resolved =
      script_runner::resolve_runner(script, context.workspace_root, hint, prefixes, script_runner::FsProbe{});
  if (auto* err = std::get_if<script_runner::RunnerError>(&resolved)) co_return std::unexpected(err->user_message());
  ResolvedRunner runner = std::get<ResolvedRunner>(std::move(resolved));
  fs::path effective_cwd = cwd ? *cwd : runner.default_cwd;
  json description = describe_runner(runner, effective_cwd, mode_source);

  if (mode == "daemon") {
    if (!context.process_manager)
      co_return std::unexpected(
          std::string("script_run: process_manager not available — daemon mode requires the persistent process "
                      "subsystem to be enabled"));
    auto outcome = co_await run_daemon(std::move(runner), std::move(args), std::move(env), std::move(effective_cwd),
                                       std::move(input), std::move(description), std::move(context));
    co_return outcome;
  }
  if (mode == "oneshot") {
    auto outcome = co_await run_oneshot(std::move(runner), std::move(args), std::move(env), std::move(effective_cwd),
                                        std::move(context.allowed_env_names), std::move(input), std::move(description),
                                        std::move(context.allowed_env_values));
    co_return outcome;
  }
  co_return std::unexpected(
      fmt::format("script_run: unknown `mode` value `{}`. Supported: 'oneshot' (default), 'daemon'.", mode));
}

awaitable<ToolOutcome> run_oneshot(ResolvedRunner runner, std::vector<std::string> args,
                                   std::map<std::string, std::string> env, fs::path cwd,
                                   std::vector<std::string> allowed_env_names, json input, json description,
                                   std::vector<std::pair<std::string, std::string>> allowed_env_values) {
  const std::uint64_t timeout_secs =
      std::min(script_unsigned(input, "timeout_seconds").value_or(kOneshotDefaultSecs), kScriptMaxTimeoutSecs);
  base::ChildSpec plan;
  plan.program = runner.interpreter;
  plan.args = runner.full_argv(args);
  plan.cwd = cwd;
  plan.stdin_mode = base::ChildStdio::Null;
  sandbox_command(plan, allowed_env_names, allowed_env_values);
  for (const auto& [name, value] : env) base::env_set(plan.env, name, value);
  log()->debug("script_run oneshot spawn interpreter={} argv={} cwd={} timeout_secs={}", runner.interpreter,
               fmt::join(plan.args, " "), script_runner::path_text(cwd), timeout_secs);

  // Each stream is held only up to its cut; the rest is counted for the truncation note.
  auto out = std::make_shared<detail::CappedText>(kScriptOutputCap);
  auto err = std::make_shared<detail::CappedText>(kScriptOutputCap);
  base::ChildRunOptions options;
  options.timeout = std::chrono::seconds(timeout_secs);
  options.out.max_bytes = options.err.max_bytes = 0;
  options.out.on_data = [out](std::string_view d) { out->feed(d); };
  options.err.on_data = [err](std::string_view d) { err->feed(d); };

  const auto started = std::chrono::steady_clock::now();
  // A time-out or an abandoned call kills the child's whole process group before this returns.
  auto run = co_await base::async_run_child(std::move(plan), std::move(options));
  auto spawn_failure = [&](const std::error_code& ec) {
    return fmt::format(
        "script_run: failed to spawn `{}`: {}. Hint: check the interpreter exists (the runner picked `{}`); pass "
        "`language` to override or install the missing tool.",
        runner.interpreter, base::os_error_text(ec), runner.interpreter);
  };
  if (!run.started) co_return std::unexpected(spawn_failure(run.start_error));
  if (run.timed_out)
    co_return std::unexpected(fmt::format(
        "script_run: oneshot timed out after {}s. Hint: pass `mode: \"daemon\"` for long-running services, or raise "
        "`timeout_seconds` (max {}s).",
        timeout_secs, kScriptMaxTimeoutSecs));
  if (run.wait_error || !run.exit) co_return std::unexpected(spawn_failure(run.wait_error));
  const int code = run.exit->code().value_or(-1);
  json result{{"duration_ms", ms_since(started)},
              {"exit_code", code},
              {"mode", "oneshot"},
              {"ok", code == 0},
              {"runner", std::move(description)},
              {"stderr", err->finish("...\n")},
              {"stdout", out->finish("...\n")}};
  co_return result.dump();
}

json HealthProbe::to_json() const {
  return json{{"attempts", attempts},
              {"elapsed_ms", elapsed_ms},
              {"last_error", last_error ? json(*last_error) : json(nullptr)},
              {"last_status", last_status ? json(*last_status) : json(nullptr)},
              {"ready", ready},
              {"url", url}};
}

awaitable<HealthProbe> probe_http_until_ready(std::string url, std::uint64_t timeout_secs, std::uint16_t expected) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(timeout_secs);
  HealthProbe probe;
  probe.url = url;
  // A service the model names off this host must pass the private-address check: no request
  // goes out otherwise, and the refusal is what the probe saw.
  if (auto refusal = detail::probe_url_refusal(url)) {
    probe.last_error = std::move(*refusal);
    probe.elapsed_ms = ms_since(start);
    co_return probe;
  }
  base::HttpClientOptions options;
  options.request_timeout = kProbeRequestLimit;
  options.follow_redirects = false;
  auto client = base::HttpClient::create(std::move(options));
  if (!client) {
    probe.last_error = "failed to build http client: " + client.error().message;
    probe.elapsed_ms = ms_since(start);
    co_return probe;
  }
  const bool local = detail::probe_url_is_local(url);
  const web::GuardOptions guard{
      .allowed_hosts = {}, .max_redirects = 0, .max_body_bytes = std::nullopt, .resolver = {}};
  std::chrono::milliseconds backoff{250};
  for (;;) {
    ++probe.attempts;
    // Only the status matters: the body is dropped unread with the stream. A service off this
    // host is reached at the address the check vetted, and its redirects are not followed.
    std::expected<base::HttpStream, std::string> stream = std::unexpected(std::string());
    if (local) {
      auto opened = co_await client->open(base::HttpRequest::get(url));
      if (opened)
        stream = std::move(*opened);
      else
        stream = std::unexpected(opened.error().message);
    } else {
      auto opened = co_await web::guarded_open(*client, base::HttpRequest::get(url), guard);
      if (!opened && opened.error().refused) {
        probe.last_error = opened.error().message;
        probe.last_status.reset();
        break;
      }
      if (opened)
        stream = std::move(*opened);
      else
        stream = std::unexpected(opened.error().message);
    }
    if (!stream) {
      probe.last_error = stream.error();
      probe.last_status.reset();
    } else {
      probe.last_error.reset();
      probe.last_status = stream->status();
      if (stream->status() == expected) {
        probe.ready = true;
        break;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    co_await probe_pause(std::min<std::chrono::steady_clock::duration>(deadline - now, backoff));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
  probe.elapsed_ms = ms_since(start);
  co_return probe;
}

awaitable<ToolOutcome> run_daemon(ResolvedRunner runner, std::vector<std::string> args,
                                  std::map<std::string, std::string> env, fs::path cwd, json input, json description,
                                  ScriptRunContext context) {
  const std::string owner = context.agent_id.value_or("default");
  std::vector<std::string> argv = runner.full_argv(args);
  const std::string cwd_text = script_runner::path_text(cwd);
  log()->debug("script_run daemon spawn interpreter={} argv={} cwd={} agent={}", runner.interpreter,
               fmt::join(argv, " "), cwd_text, owner);
  ProcessStart start;
  start.agent_id = owner;
  start.command = runner.interpreter;
  start.args = std::move(argv);
  if (!env.empty()) start.env = std::move(env);
  start.cwd = cwd_text;
  // The same cleared environment as a one-shot run, never the daemon's own.
  start.allowed_env_names = std::move(context.allowed_env_names);
  start.allowed_env_values = std::move(context.allowed_env_values);
  auto id = co_await context.process_manager->start(std::move(start));
  if (!id) co_return std::unexpected(id.error());

  json result{
      {"mode", "daemon"},
      {"next_steps", "Call `process_poll` with this process_id to drain stdout/stderr; `process_kill` to stop."},
      {"ok", true},
      {"process_id", *id},
      {"runner", std::move(description)},
      {"status", "started"}};
  const json* health = script_member(input, "health_check");
  if (health && health->is_object()) {
    const json* url = script_member(*health, "url");
    if (url && url->is_string()) {
      const std::uint64_t secs =
          std::min(script_unsigned(*health, "timeout_seconds").value_or(kProbeDefaultSecs), kProbeMaxSecs);
      const auto expect = static_cast<std::uint16_t>(script_unsigned(*health, "expect_status").value_or(200) & 0xFFFF);
      HealthProbe probe = co_await probe_http_until_ready(url->get<std::string>(), secs, expect);
      result["status"] = probe.ready ? "ready" : "unreachable";
      result["health_check"] = probe.to_json();
    }
  }
  co_return result.dump();
}

std::shared_ptr<ScriptRunner> script_runner_service() {
  static const std::shared_ptr<ScriptRunner> runner = std::make_shared<DefaultScriptRunner>();
  return runner;
}

}  // namespace kestovan::runtime::tools
