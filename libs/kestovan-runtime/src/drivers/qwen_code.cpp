#include "kestovan/runtime/drivers/qwen_code.hpp"

#include <cstdlib>
#include <filesystem>

#include "drivers/cli_common.hpp"
#include "drivers/driver_common.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

namespace {

std::string qwen_not_found(const std::string& error) {
  return "Qwen Code CLI not found or failed to start (" + error +
         "). Install: npm install -g @qwen-code/qwen-code && qwen auth";
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return "Qwen Code CLI subprocess timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s — process killed";
}

}  // namespace

QwenCodeDriver::QwenCodeDriver(std::optional<std::string> cli_path, bool skip_permissions)
    : cli_path_(cli_path && !cli_path->empty() ? *cli_path : "qwen"), skip_permissions_(skip_permissions) {
  if (skip_permissions_)
    log()->warn(
        "Qwen Code driver: --yolo enabled. The CLI will not prompt for tool approvals. Kestovan's own "
        "capability/RBAC system enforces access control.");
}

std::shared_ptr<QwenCodeDriver> QwenCodeDriver::create(std::optional<std::string> cli_path, bool skip_permissions) {
  return std::make_shared<QwenCodeDriver>(std::move(cli_path), skip_permissions);
}

std::string QwenCodeDriver::map_model(std::string_view model) {
  if (model.starts_with("qwen-code/")) model.remove_prefix(10);
  if (model == "qwq" || model == "qwq-32b") return "qwq-32b";
  if (model == "coder" || model == "qwen3-coder") return "qwen3-coder";
  if (model == "coder-plus" || model == "qwen-coder-plus") return "qwen-coder-plus";
  return std::string(model);
}

std::string QwenCodeDriver::build_prompt(const CompletionRequest& request) {
  std::vector<std::string> blocks;
  if (request.system) blocks.push_back("[System]\n" + *request.system);
  for (auto& b : detail::cli_message_blocks(request.messages)) blocks.push_back(std::move(b));
  return detail::join_blocks(blocks);
}

std::vector<std::string> QwenCodeDriver::build_args(const std::string& prompt, std::string_view model,
                                                    bool streaming) const {
  std::vector<std::string> args = {"-p", prompt, "--output-format"};
  if (streaming) {
    args.push_back("stream-json");
    args.push_back("--verbose");
  } else {
    args.push_back("json");
  }
  if (skip_permissions_) args.push_back("--yolo");
  args.push_back("--model");
  args.push_back(map_model(model));
  return args;
}

std::vector<std::string> QwenCodeDriver::child_environment() {
  return detail::cli_child_environment(detail::current_environment(), "QWEN_");
}

boost::asio::awaitable<LlmResult> QwenCodeDriver::complete(CompletionRequest request) {
  log()->debug("Spawning Qwen Code CLI cli={} skip_permissions={}", cli_path_, skip_permissions_);
  detail::ChildCommand command{cli_path_, build_args(build_prompt(request), request.model, false), child_environment(), timeout_};
  auto r = co_await detail::run_child_collect(std::move(command));
  if (!r.started) co_return std::unexpected(detail::http_error(qwen_not_found(r.start_error)));
  if (r.timed_out) co_return std::unexpected(detail::http_error(timed_out_text(timeout_)));
  if (!r.wait_error.empty()) co_return std::unexpected(detail::http_error(qwen_not_found(r.wait_error)));
  if (!r.success()) {
    std::string err = detail::decode_trimmed(r.err), out = detail::decode_trimmed(r.out);
    std::string d = err.empty() ? out : err;
    int code = r.code();
    if (d.contains("not authenticated") || d.contains("auth") || d.contains("login") || d.contains("credentials"))
      co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code),
                                                  "Qwen Code CLI is not authenticated. Run: qwen auth\nDetail: " + d));
    co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code),
                                                "Qwen Code CLI exited with code " + std::to_string(code) + ": " + d));
  }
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

boost::asio::awaitable<LlmResult> QwenCodeDriver::stream(CompletionRequest request, StreamSender tx) {
  log()->debug("Spawning Qwen Code CLI (streaming) cli={} skip_permissions={}", cli_path_, skip_permissions_);
  detail::ChildCommand command{cli_path_, build_args(build_prompt(request), request.model, true), child_environment(), timeout_};
  std::string full;
  types::TokenUsage usage;
  auto on_line = [&](std::string line) -> boost::asio::awaitable<void> {
    if (base::utf8::trim(line).empty()) co_return;
    auto ev = detail::read_cli_stream_event(line);
    if (!ev) {
      log()->warn("Non-JSON line from Qwen CLI line={} error={}", line, ev.error());
      full += line;
      co_await detail::emit(tx, detail::text_delta(line));
      co_return;
    }
    const auto& t = ev->type;
    if (t == "done" || t == "result" || t == "complete") {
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
  if (!r.started) co_return std::unexpected(detail::http_error(qwen_not_found(r.start_error)));
  if (r.timed_out) co_return std::unexpected(detail::http_error(timed_out_text(timeout_)));
  if (!r.wait_error.empty()) co_return std::unexpected(detail::http_error("Qwen CLI wait failed: " + r.wait_error));
  if (!r.success()) {
    // A child that failed is a failed call, not an answer: the caller's fallback can act on it.
    int code = r.code();
    if (r.exited) {
      log()->warn("Qwen CLI exited with error code={}", code);
    } else {
      log()->warn("Qwen CLI exited with error");
    }
    std::string err = detail::decode_trimmed(r.err);
    co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code),
                                                "Qwen Code CLI streaming exited with code " + std::to_string(code) +
                                                    ": " + (err.empty() ? std::string("no stderr") : err)));
  }
  co_await detail::emit(tx, detail::content_complete(types::StopReason::EndTurn, usage));
  co_return detail::cli_text_response(std::move(full), usage);
}

bool qwen_code_available() {
  detail::ChildCommand command{"qwen", {"--version"}, detail::current_environment(), std::chrono::milliseconds(1500)};
  auto r = detail::run_child(command, {}, 64 * 1024);
  if (r.success() && !detail::decode_trimmed(r.out).empty()) return true;
  const char* home = std::getenv("HOME");
  if (!home || !base::utf8::is_valid(home)) return false;
  std::error_code ec;
  std::filesystem::path h(home);
  for (const char* f : {"credentials.json", ".credentials.json", "auth.json"})
    if (std::filesystem::exists(h / ".qwen" / f, ec)) return true;
  return false;
}

}  // namespace kestovan::runtime::drivers
