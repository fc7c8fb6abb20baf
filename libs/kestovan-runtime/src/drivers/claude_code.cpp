#include "kestovan/runtime/drivers/claude_code.hpp"

#include "drivers/cli_common.hpp"
#include "drivers/driver_common.hpp"
#include "kestovan/base/log.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

namespace {

std::string claude_not_found(const std::string& error) {
  return detail::cli_not_found("Claude Code", error, "npm install -g @anthropic-ai/claude-code && claude auth");
}

}  // namespace

ClaudeCodeDriver::ClaudeCodeDriver(std::optional<std::string> cli_path, bool skip_permissions)
    : cli_path_(detail::cli_program(cli_path, "claude")), skip_permissions_(skip_permissions) {
  if (skip_permissions_)
    log()->warn(
        "Claude Code driver: --dangerously-skip-permissions enabled. The CLI will not prompt for tool approvals. "
        "Kestovan's own capability/RBAC system enforces access control.");
}

std::shared_ptr<ClaudeCodeDriver> ClaudeCodeDriver::create(std::optional<std::string> cli_path, bool skip_permissions) {
  return std::make_shared<ClaudeCodeDriver>(std::move(cli_path), skip_permissions);
}

std::string ClaudeCodeDriver::model_flag(std::string_view model) {
  if (model.starts_with("claude-code/")) model.remove_prefix(12);
  return std::string(model);
}

std::string ClaudeCodeDriver::build_prompt(const llm::CompletionRequest& request) {
  return detail::join_blocks(detail::cli_message_blocks(request.messages));
}

std::vector<std::string> ClaudeCodeDriver::build_args(const llm::CompletionRequest& request, bool streaming) const {
  std::vector<std::string> options;
  if (request.system) {
    options.push_back("--system-prompt");
    options.push_back(*request.system);
  }
  if (skip_permissions_) options.push_back("--dangerously-skip-permissions");
  return detail::cli_args(build_prompt(request), streaming, std::move(options), model_flag(request.model));
}

std::vector<std::string> ClaudeCodeDriver::child_environment() {
  return detail::cli_child_environment(base::current_environment(), "CLAUDE_", {"ANTHROPIC_BASE_URL"});
}

boost::asio::awaitable<llm::LlmResult> ClaudeCodeDriver::complete(const llm::CompletionRequest& request) {
  log()->debug("Spawning Claude Code CLI cli={} skip_permissions={}", cli_path_, skip_permissions_);
  detail::ChildCommand command{cli_path_, build_args(request, false), child_environment(), timeout_};
  auto r = co_await detail::run_child_collect(std::move(command));
  if (!r.started) co_return std::unexpected(detail::http_error(claude_not_found(r.start_error.message())));
  log()->debug("Claude Code CLI subprocess started pid={} model={}", r.pid, request.model);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  if (r.timed_out) {
    log()->warn("Claude Code CLI subprocess timed out, killing process timeout_secs={} model={}", secs, request.model);
    co_return std::unexpected(detail::http_error(detail::cli_timed_out("Claude Code CLI subprocess", timeout_)));
  }
  if (r.wait_error) {
    log()->warn("Claude Code CLI subprocess failed error={} model={}", r.wait_error.message(), request.model);
    co_return std::unexpected(detail::http_error("Claude Code CLI subprocess failed: " + r.wait_error.message()));
  }
  if (!r.success()) {
    std::string detail_text = detail::cli_failure_detail(r);
    int code = detail::cli_exit_code(r);
    log()->warn("Claude Code CLI exited with error exit_code={} model={} stderr={}", code, request.model, detail_text);
    std::string message;
    if (detail::cli_reports_auth_failure(detail_text)) {
      message = "Claude Code CLI is not authenticated. Run: claude auth\nDetail: " + detail_text;
    } else if (detail_text.contains("permission")) {
      message =
          "Claude Code CLI requires permissions acceptance. Run: claude --dangerously-skip-permissions (once to "
          "accept)\nDetail: " +
          detail_text;
    } else {
      message = "Claude Code CLI exited with code " + std::to_string(code) + ": " + detail_text;
    }
    co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code), message));
  }
  log()->info("Claude Code CLI subprocess completed successfully model={}", request.model);
  auto answer = detail::cli_json_response(r.out.bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

boost::asio::awaitable<llm::LlmResult> ClaudeCodeDriver::stream(const llm::CompletionRequest& request,
                                                                llm::StreamSender tx) {
  log()->debug("Spawning Claude Code CLI (streaming) cli={}", cli_path_);
  detail::ChildCommand command{cli_path_, build_args(request, true), child_environment(), timeout_};
  auto run = co_await detail::run_cli_stream(std::move(command), tx, "Claude", true);
  const auto& r = run.child;
  if (!r.started) co_return std::unexpected(detail::http_error(claude_not_found(r.start_error.message())));
  log()->debug("Claude Code CLI streaming subprocess started pid={} model={}", r.pid, request.model);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  if (r.timed_out) {
    log()->warn("Claude Code CLI streaming subprocess timed out, killing process timeout_secs={} model={}", secs,
                request.model);
    co_return std::unexpected(
        detail::http_error(detail::cli_timed_out("Claude Code CLI streaming subprocess", timeout_)));
  }
  if (r.wait_error) co_return std::unexpected(detail::http_error("Claude CLI wait failed: " + r.wait_error.message()));
  if (!r.success()) {
    std::string err = detail::decode_trimmed(r.err.bytes);
    int code = detail::cli_exit_code(r);
    log()->warn("Claude Code CLI streaming subprocess exited with error exit_code={} model={} stderr={}", code,
                request.model, err);
    co_return std::unexpected(detail::cli_stream_exit_error("Claude Code", code, err));
  }
  if (run.error) co_return std::unexpected(std::move(*run.error));
  co_await detail::emit(tx, detail::content_complete(types::StopReason::EndTurn, run.usage));
  co_return detail::cli_text_response(std::move(run.text), run.usage);
}

bool claude_code_available() {
  return detail::cli_available("claude", ".claude", {".credentials.json", "credentials.json"});
}

}  // namespace kestovan::runtime::drivers
