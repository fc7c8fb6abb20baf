#pragma once
// Runs a Python-module agent's script for one message: a fresh interpreter process with a
// cleared environment, one JSON request line on its standard input, the reply read from its
// standard output, all under a time limit. The child leads its own process group, and the
// group is killed at the time limit or when the awaiting turn is abandoned.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::runtime::python_runtime {

struct PythonConfig {
  std::string interpreter = "python3";  // a name looked up on PATH, or a path
  std::vector<std::string> env_passthrough;
  std::optional<std::string> working_dir;  // none: the daemon's own
  std::uint64_t timeout_secs = 120;
};

class PythonError {
 public:
  enum class Kind : std::uint8_t {
    ScriptNotFound,
    PythonNotFound,
    SpawnFailed,
    Io,
    Timeout,
    ScriptError,
    InvalidResponse
  };

  static PythonError script_not_found(std::string t) { return {Kind::ScriptNotFound, std::move(t)}; }
  static PythonError python_not_found(std::string t) { return {Kind::PythonNotFound, std::move(t)}; }
  static PythonError spawn_failed(std::string t) { return {Kind::SpawnFailed, std::move(t)}; }
  static PythonError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static PythonError timeout(std::uint64_t secs) { return {Kind::Timeout, {}, secs}; }
  static PythonError script_error(std::string t) { return {Kind::ScriptError, std::move(t)}; }
  static PythonError invalid_response(std::string t) { return {Kind::InvalidResponse, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The payload text (empty for a time-out) and the seconds of a time-out.
  const std::string& text() const { return text_; }
  std::uint64_t seconds() const { return seconds_; }
  // "Script not found: {}", "Timeout after {}s", ...
  std::string to_string() const;

  friend bool operator==(const PythonError&, const PythonError&) = default;

 private:
  PythonError(Kind k, std::string t, std::uint64_t s = 0) : kind_(k), text_(std::move(t)), seconds_(s) {}
  Kind kind_;
  std::string text_;
  std::uint64_t seconds_;
};

// Refuses a path with a ".." component or whose file name's extension is not exactly "py".
std::expected<void, PythonError> validate_script_path(std::string_view path);

// The `text` of the last line that is {"type":"response","text":"..."}; else all lines joined
// with "\n"; an empty result is "Script produced no output".
std::expected<std::string, PythonError> parse_python_output(const std::vector<std::string>& lines);

// One run of the script for one message. `context` becomes the request's "context" member.
boost::asio::awaitable<std::expected<std::string, PythonError>> run_python_agent(
    std::string script_path, std::string agent_id, std::string message, nlohmann::json context, PythonConfig config);

// Output kept of one run; more is drained and dropped so the child never stalls.
inline constexpr std::size_t kMaxStdoutBytes = 8u * 1024u * 1024u;
inline constexpr std::size_t kMaxStderrBytes = 256u * 1024u;

}  // namespace kestovan::runtime::python_runtime
