#include "kestovan/runtime/drivers/claude_code.hpp"

#include <cstdlib>
#include <filesystem>

#include "drivers/cli_common.hpp"
#include "drivers/driver_common.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

namespace {

constexpr std::string_view kNotFound =
    "Claude Code CLI not found or failed to start ({}). Install: npm install -g @anthropic-ai/claude-code && claude auth";

std::string claude_not_found(const std::string& error) {
  std::string out(kNotFound);
  out.replace(out.find("{}"), 2, error);
  return out;
}

// Asks `program --version` with a short wait; any answer counts.
bool version_probe(const std::string& program) {
  detail::ChildCommand command{program, {"--version"}, detail::current_environment(), std::chrono::milliseconds(1500)};
  auto r = detail::run_child(command, {}, 64 * 1024);
  return r.success() && !detail::decode_trimmed(r.out).empty();
}

}  // namespace

ClaudeCodeDriver::ClaudeCodeDriver(std::optional<std::string> cli_path, bool skip_permissions)
    : cli_path_(cli_path && !cli_path->empty() ? *cli_path : "claude"), skip_permissions_(skip_permissions) {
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

std::string ClaudeCodeDriver::build_prompt(const CompletionRequest& request) {
  return detail::join_blocks(detail::cli_message_blocks(request.messages));
}

std::vector<std::string> ClaudeCodeDriver::build_args(const CompletionRequest& request, bool streaming) const {
  std::vector<std::string> args = {"-p", build_prompt(request), "--output-format"};
  if (streaming) {
    args.push_back("stream-json");
    args.push_back("--verbose");
  } else {
    args.push_back("json");
  }
  if (request.system) {
    args.push_back("--system-prompt");
    args.push_back(*request.system);
  }
  if (skip_permissions_) args.push_back("--dangerously-skip-permissions");
  args.push_back("--model");
  args.push_back(model_flag(request.model));
  return args;
}

std::vector<std::string> ClaudeCodeDriver::child_environment() {
  return detail::cli_child_environment(detail::current_environment(), "CLAUDE_", {"ANTHROPIC_BASE_URL"});
}

boost::asio::awaitable<LlmResult> ClaudeCodeDriver::complete(CompletionRequest request) {
  log()->debug("Spawning Claude Code CLI cli={} skip_permissions={}", cli_path_, skip_permissions_);
  detail::ChildCommand command{cli_path_, build_args(request, false), child_environment(), timeout_};
  auto r = co_await detail::run_child_collect(std::move(command));
  if (!r.started) co_return std::unexpected(detail::http_error(claude_not_found(r.start_error)));
  log()->debug("Claude Code CLI subprocess started pid={} model={}", r.pid, request.model);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  if (r.timed_out) {
    log()->warn("Claude Code CLI subprocess timed out, killing process timeout_secs={} model={}", secs, request.model);
    co_return std::unexpected(detail::http_error("Claude Code CLI subprocess timed out after " + std::to_string(secs) +
                                                 "s — process killed"));
  }
  if (!r.wait_error.empty()) {
    log()->warn("Claude Code CLI subprocess failed error={} model={}", r.wait_error, request.model);
    co_return std::unexpected(detail::http_error("Claude Code CLI subprocess failed: " + r.wait_error));
  }
  if (!r.success()) {
    std::string err = detail::decode_trimmed(r.err), out = detail::decode_trimmed(r.out);
    std::string detail_text = err.empty() ? out : err;
    int code = r.code();
    log()->warn("Claude Code CLI exited with error exit_code={} model={} stderr={}", code, request.model, detail_text);
    std::string message;
    if (detail_text.contains("not authenticated") || detail_text.contains("auth") || detail_text.contains("login") ||
        detail_text.contains("credentials")) {
      message = "Claude Code CLI is not authenticated. Run: claude auth\nDetail: " + detail_text;
    } else if (detail_text.contains("permission")) {
      message = "Claude Code CLI requires permissions acceptance. Run: claude --dangerously-skip-permissions (once to "
                "accept)\nDetail: " + detail_text;
    } else {
      message = "Claude Code CLI exited with code " + std::to_string(code) + ": " + detail_text;
    }
    co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code), message));
  }
  log()->info("Claude Code CLI subprocess completed successfully model={}", request.model);
  std::string decoded = base::utf8::sanitize(r.out);
  types::TokenUsage usage;
  std::string text;
  if (auto parsed = detail::read_cli_json_output(decoded)) {
    text = parsed->result ? *parsed->result : parsed->content ? *parsed->content : parsed->text.value_or("");
    usage.input_tokens = parsed->input_tokens;
    usage.output_tokens = parsed->output_tokens;
  } else {
    text = std::string(base::utf8::trim(decoded));
  }
  co_return detail::cli_text_response(std::move(text), usage);
}

boost::asio::awaitable<LlmResult> ClaudeCodeDriver::stream(CompletionRequest request, StreamSender tx) {
  log()->debug("Spawning Claude Code CLI (streaming) cli={}", cli_path_);
  detail::ChildCommand command{cli_path_, build_args(request, true), child_environment(), timeout_};
  std::string full;
  types::TokenUsage usage;
  auto on_line = [&](std::string line) -> boost::asio::awaitable<void> {
    if (base::utf8::trim(line).empty()) co_return;
    auto ev = detail::read_cli_stream_event(line);
    if (!ev) {
      log()->warn("Non-JSON line from Claude CLI line={} error={}", line, ev.error());
      full += line;
      co_await detail::emit(tx, detail::text_delta(line));
      co_return;
    }
    const auto& t = ev->type;
    if (t == "text" || t == "content" || t == "assistant" || t == "content_block_delta") {
      std::string piece;
      if (ev->content && !ev->content->empty()) {
        piece = *ev->content;
      } else if (ev->message_blocks) {
        for (const auto& [bt, text] : *ev->message_blocks)
          if (bt == "text") piece += text;
      }
      if (!piece.empty()) {
        full += piece;
        co_await detail::emit(tx, detail::text_delta(piece));
      }
    } else if (t == "done" || t == "result" || t == "complete") {
      if (ev->result && full.empty()) {
        full = *ev->result;
        co_await detail::emit(tx, detail::text_delta(*ev->result));
      }
      if (ev->usage) usage = types::TokenUsage{ev->usage->first, ev->usage->second, 0, 0};
    } else if (ev->content) {
      full += *ev->content;
      co_await detail::emit(tx, detail::text_delta(*ev->content));
    }
  };
  auto r = co_await detail::run_child_streaming(std::move(command), on_line);
  if (!r.started) co_return std::unexpected(detail::http_error(claude_not_found(r.start_error)));
  log()->debug("Claude Code CLI streaming subprocess started pid={} model={}", r.pid, request.model);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  if (r.timed_out) {
    log()->warn("Claude Code CLI streaming subprocess timed out, killing process timeout_secs={} model={}", secs,
                request.model);
    co_return std::unexpected(detail::http_error("Claude Code CLI streaming subprocess timed out after " +
                                                 std::to_string(secs) + "s — process killed"));
  }
  if (!r.wait_error.empty()) co_return std::unexpected(detail::http_error("Claude CLI wait failed: " + r.wait_error));
  if (!r.success()) {
    std::string err = detail::decode_trimmed(r.err);
    int code = r.code();
    log()->warn("Claude Code CLI streaming subprocess exited with error exit_code={} model={} stderr={}", code,
                request.model, err);
    co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code),
                                                "Claude Code CLI streaming exited with code " + std::to_string(code) +
                                                    ": " + (err.empty() ? std::string("no stderr") : err)));
  }
  co_await detail::emit(tx, detail::content_complete(types::StopReason::EndTurn, usage));
  co_return detail::cli_text_response(std::move(full), usage);
}

bool claude_code_available() {
  if (version_probe("claude")) return true;
  const char* home = std::getenv("HOME");
  if (!home || !base::utf8::is_valid(home)) return false;
  std::error_code ec;
  std::filesystem::path h(home);
  return std::filesystem::exists(h / ".claude" / ".credentials.json", ec) ||
         std::filesystem::exists(h / ".claude" / "credentials.json", ec);
}

}  // namespace kestovan::runtime::drivers
