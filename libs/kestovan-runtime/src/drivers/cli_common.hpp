#pragma once
// What the Claude Code and Qwen Code command-line drivers share: the child's environment
// (built from an allowlist so the daemon's secrets never reach it), the prompt text, the JSON
// records of the tools' output, and running a child with its standard output streamed as lines.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::runtime::drivers::detail {

// One run of a command-line tool: no shell, an explicit environment, standard input closed.
struct ChildCommand {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;          // "NAME=value" entries; exactly what the child sees
  std::chrono::milliseconds timeout{0};  // 0: no limit
};

using ChildResult = base::ChildRunResult;

// Runs the child to its end on the calling thread; output beyond `max_capture` bytes per stream
// is dropped. A child past its time limit is killed with its process group.
ChildResult run_child(const ChildCommand& command, std::size_t max_capture = 64u * 1024u * 1024u);

// A child's output as text: decoded with replacement, trimmed.
std::string decode_trimmed(const std::string& bytes);

// The exit code, or 1 when the child was ended by a signal.
int cli_exit_code(const ChildResult& r);

// The child's environment: variables of the current process whose names are on the allowlist
// (system basics, locale, proxies, certificates) or begin with `tool_prefix`, or are named in
// `extra`; then the provider keys and every name ending in "_SECRET", "_TOKEN" or "_PASSWORD"
// (upper-cased) are removed again, except the tool's own prefix.
std::vector<std::string> cli_child_environment(const std::vector<std::string>& current, std::string_view tool_prefix,
                                               std::initializer_list<std::string_view> extra = {});

// `cli_path` when present and non-empty, else `fallback`.
std::string cli_program(const std::optional<std::string>& cli_path, std::string_view fallback);

// "-p <prompt> --output-format json" (or "stream-json --verbose"), then `options`, then
// "--model <model>".
std::vector<std::string> cli_args(std::string prompt, bool streaming, std::vector<std::string> options,
                                  std::string model);

// True when `program --version` prints something within 1.5 s, or one of `login_files` exists
// in $HOME/`login_dir`.
bool cli_available(const std::string& program, std::string_view login_dir,
                   std::initializer_list<std::string_view> login_files);

// "[User]\ntext" blocks joined by blank lines; messages without text give no block.
std::vector<std::string> cli_message_blocks(const std::vector<types::Message>& messages);
std::string join_blocks(const std::vector<std::string>& blocks);

// The single JSON object of the tools' "json" output mode.
struct CliJsonOutput {
  std::optional<std::string> result, content, text;
  std::uint64_t input_tokens = 0, output_tokens = 0;
};
std::optional<CliJsonOutput> read_cli_json_output(std::string_view text);

// One line of the "stream-json" output mode.
struct CliStreamEvent {
  std::string type;
  std::optional<std::string> content, result;
  std::optional<std::vector<std::pair<std::string, std::string>>> message_blocks;  // (type, text)
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
};
std::expected<CliStreamEvent, std::string> read_cli_stream_event(std::string_view line);

// Runs the child on the blocking pool, handing every line of its standard output to `on_line`
// on the calling coroutine's executor, with back-pressure (the child's output is not read while
// the coroutine is busy). Returns the child's result once it has ended and every line was handled.
boost::asio::awaitable<ChildResult> run_child_streaming(
    ChildCommand command, std::function<boost::asio::awaitable<void>(std::string)> on_line);
boost::asio::awaitable<ChildResult> run_child_collect(ChildCommand command);

llm::CompletionResponse cli_text_response(std::string text, types::TokenUsage usage);

// The answer of a child run in "json" mode: its JSON record's text and usage, or the whole
// output trimmed when it is not such a record.
std::expected<llm::CompletionResponse, llm::LlmError> cli_json_response(const std::string& out);

// What a failed child said: its standard error, else its standard output.
std::string cli_failure_detail(const ChildResult& r);
// Whether that text says the tool has no login.
bool cli_reports_auth_failure(std::string_view detail);

// "<product> CLI not found or failed to start (<error>). Install: <install>".
std::string cli_not_found(std::string_view product, const std::string& error, std::string_view install);
// "<what> timed out after <seconds>s — process killed".
std::string cli_timed_out(std::string_view what, std::chrono::milliseconds timeout);

// The text and usage a "stream-json" run produced, with the child's result.
struct CliStreamRun {
  ChildResult child;
  std::string text;
  types::TokenUsage usage;
  std::optional<llm::LlmError> error;  // a line the call fails on
};
// Runs the child, sending its text to `tx` as it arrives. `tool` names it in warnings
// ("Claude"); with `message_events`, "text", "content", "assistant" and "content_block_delta"
// events also contribute the text blocks of their message. `tx` must outlive the call.
boost::asio::awaitable<CliStreamRun> run_cli_stream(ChildCommand command, llm::StreamSender& tx, std::string_view tool,
                                                    bool message_events);
// The error of a streamed run whose child failed with `code`; `stderr_text` as decode_trimmed gives it.
llm::LlmError cli_stream_exit_error(std::string_view product, int code, const std::string& stderr_text);

}  // namespace kestovan::runtime::drivers::detail
