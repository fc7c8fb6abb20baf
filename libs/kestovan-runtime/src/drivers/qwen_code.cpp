#include "kestovan/runtime/drivers/qwen_code.hpp"

#include "drivers/cli_common.hpp"
#include "drivers/driver_common.hpp"
#include "kestovan/base/log.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::drivers {

namespace {

std::string qwen_not_found(const std::string& error) {
  return detail::cli_not_found("Qwen Code", error, "npm install -g @qwen-code/qwen-code && qwen auth");
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return detail::cli_timed_out("Qwen Code CLI subprocess", timeout);
}

}  // namespace

QwenCodeDriver::QwenCodeDriver(std::optional<std::string> cli_path, bool skip_permissions)
    : cli_path_(detail::cli_program(cli_path, "qwen")), skip_permissions_(skip_permissions) {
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

std::string QwenCodeDriver::build_prompt(const llm::CompletionRequest& request) {
  std::vector<std::string> blocks;
  if (request.system) blocks.push_back("[System]\n" + *request.system);
  for (auto& b : detail::cli_message_blocks(request.messages)) blocks.push_back(std::move(b));
  return detail::join_blocks(blocks);
}

std::vector<std::string> QwenCodeDriver::build_args(const std::string& prompt, std::string_view model,
                                                    bool streaming) const {
  std::vector<std::string> options;
  if (skip_permissions_) options.push_back("--yolo");
  return detail::cli_args(prompt, streaming, std::move(options), map_model(model));
}

std::vector<std::string> QwenCodeDriver::child_environment() {
  return detail::cli_child_environment(base::current_environment(), "QWEN_");
}

boost::asio::awaitable<llm::LlmResult> QwenCodeDriver::complete(const llm::CompletionRequest& request) {
  log()->debug("Spawning Qwen Code CLI cli={} skip_permissions={}", cli_path_, skip_permissions_);
  detail::ChildCommand command{cli_path_, build_args(build_prompt(request), request.model, false), child_environment(),
                               timeout_};
  auto r = co_await detail::run_child_collect(std::move(command));
  if (!r.started) co_return std::unexpected(detail::http_error(qwen_not_found(r.start_error.message())));
  if (r.timed_out) co_return std::unexpected(detail::http_error(timed_out_text(timeout_)));
  if (r.wait_error) co_return std::unexpected(detail::http_error(qwen_not_found(r.wait_error.message())));
  if (!r.success()) {
    std::string d = detail::cli_failure_detail(r);
    int code = detail::cli_exit_code(r);
    if (detail::cli_reports_auth_failure(d))
      co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code),
                                                  "Qwen Code CLI is not authenticated. Run: qwen auth\nDetail: " + d));
    co_return std::unexpected(detail::api_error(static_cast<std::uint16_t>(code),
                                                "Qwen Code CLI exited with code " + std::to_string(code) + ": " + d));
  }
  auto answer = detail::cli_json_response(r.out.bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

boost::asio::awaitable<llm::LlmResult> QwenCodeDriver::stream(const llm::CompletionRequest& request,
                                                              llm::StreamSender tx) {
  log()->debug("Spawning Qwen Code CLI (streaming) cli={} skip_permissions={}", cli_path_, skip_permissions_);
  detail::ChildCommand command{cli_path_, build_args(build_prompt(request), request.model, true), child_environment(),
                               timeout_};
  auto run = co_await detail::run_cli_stream(std::move(command), tx, "Qwen", false);
  const auto& r = run.child;
  if (!r.started) co_return std::unexpected(detail::http_error(qwen_not_found(r.start_error.message())));
  if (r.timed_out) co_return std::unexpected(detail::http_error(timed_out_text(timeout_)));
  if (r.wait_error) co_return std::unexpected(detail::http_error("Qwen CLI wait failed: " + r.wait_error.message()));
  if (!r.success()) {
    // A child that failed is a failed call, not an answer: the caller's fallback can act on it.
    int code = detail::cli_exit_code(r);
    if (r.exited_normally()) {
      log()->warn("Qwen CLI exited with error code={}", code);
    } else {
      log()->warn("Qwen CLI exited with error");
    }
    co_return std::unexpected(detail::cli_stream_exit_error("Qwen Code", code, detail::decode_trimmed(r.err.bytes)));
  }
  if (run.error) co_return std::unexpected(std::move(*run.error));
  co_await detail::emit(tx, detail::content_complete(types::StopReason::EndTurn, run.usage));
  co_return detail::cli_text_response(std::move(run.text), run.usage);
}

bool qwen_code_available() {
  return detail::cli_available("qwen", ".qwen", {"credentials.json", ".credentials.json", "auth.json"});
}

}  // namespace kestovan::runtime::drivers
