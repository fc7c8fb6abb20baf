#pragma once
// Model calls answered by the Qwen Code command-line tool (`qwen -p`), run as a child process
// per call, with the same environment allowlist, time limit and failure reporting as the
// Claude Code driver.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

class QwenCodeDriver final : public llm::LlmDriver {
 public:
  // `cli_path` when present and non-empty, else "qwen".
  QwenCodeDriver(std::optional<std::string> cli_path, bool skip_permissions);
  static std::shared_ptr<QwenCodeDriver> create(std::optional<std::string> cli_path, bool skip_permissions);

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  static std::string map_model(std::string_view model);
  static std::string build_prompt(const llm::CompletionRequest& request);
  std::vector<std::string> build_args(const std::string& prompt, std::string_view model, bool streaming) const;
  static std::vector<std::string> child_environment();

  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  std::string cli_path_;
  bool skip_permissions_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(300)};
};

// True when `qwen --version` answers, or a stored login exists under $HOME/.qwen.
bool qwen_code_available();

}  // namespace kestovan::runtime::drivers
