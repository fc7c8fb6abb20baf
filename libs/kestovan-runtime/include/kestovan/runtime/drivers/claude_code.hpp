#pragma once
// Model calls answered by the Claude Code command-line tool (`claude -p`), run as a child
// process per call. The tool signs in with its own login, so the child gets an environment
// built from an allowlist: the daemon's provider keys and other secrets never reach it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers {

class ClaudeCodeDriver final : public llm::LlmDriver {
 public:
  // `cli_path` when present and non-empty, else "claude".
  ClaudeCodeDriver(std::optional<std::string> cli_path, bool skip_permissions);
  static std::shared_ptr<ClaudeCodeDriver> create(std::optional<std::string> cli_path, bool skip_permissions);

  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override;
  boost::asio::awaitable<llm::LlmResult> stream(const llm::CompletionRequest& request, llm::StreamSender tx) override;

  static std::string model_flag(std::string_view model);
  static std::string build_prompt(const llm::CompletionRequest& request);
  std::vector<std::string> build_args(const llm::CompletionRequest& request, bool streaming) const;
  // The environment the child sees, from the current process environment.
  static std::vector<std::string> child_environment();

  // Time limit of one call (300 s).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  const std::string& cli_path() const { return cli_path_; }

 private:
  std::string cli_path_;
  bool skip_permissions_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(300)};
};

// True when `claude --version` answers, or a stored login exists under $HOME/.claude.
bool claude_code_available();

}  // namespace kestovan::runtime::drivers
