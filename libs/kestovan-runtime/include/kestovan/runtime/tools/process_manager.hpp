#pragma once
// The long-running child processes agents start: one manager per kernel, each process owned by
// the agent that started it. Output is collected into bounded line buffers until polled; a
// process that exits by itself is reaped at once (it stops counting toward the agent's limit
// and its pid is released), and its record stays for polling and listing until it is killed
// or pushed out by newer exited records.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestovan::runtime::tools {

class AgentPidRegistry;

struct ProcessInfo {
  std::string id;
  std::string agent_id;
  std::string command;
  std::uint64_t uptime_secs = 0;
  bool alive = false;
};

struct ProcessStart {
  std::string agent_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;  // set on top of the cleared environment
  std::optional<std::string> cwd;
  // Variables of this process's environment the child may see besides the basic ones.
  std::vector<std::string> allowed_env_names;
  // Values given for some of those names (a hand's settings): the child's, never this process's.
  std::vector<std::pair<std::string, std::string>> allowed_env_values;
};

struct ProcessOutput {
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
};

class ProcessManager : public std::enable_shared_from_this<ProcessManager> {
 public:
  // Lines kept per stream, the longest line kept, and the bytes kept per stream.
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kTrimLines = 100;
  static constexpr std::size_t kMaxLineBytes = 16 * 1024;
  static constexpr std::size_t kMaxBufferBytes = 2 * 1024 * 1024;
  // Exited records kept per agent, newest first.
  static constexpr std::size_t kKeptExited = 20;
  static constexpr std::chrono::milliseconds kKillGrace{3000};

  static std::shared_ptr<ProcessManager> with_pid_registry(std::size_t max_per_agent,
                                                           std::shared_ptr<AgentPidRegistry> registry);
  // Children still running are killed with their process groups.
  ~ProcessManager();

  // Starts the child on the caller's executor: no shell, its own process group, the cleared
  // environment plus the allowed names plus `env`, all three streams piped.
  boost::asio::awaitable<std::expected<std::string, std::string>> start(ProcessStart request);
  // Arguments are taken by value: a coroutine must not hold references its caller may drop.
  // Takes every buffered line of both streams at once.
  boost::asio::awaitable<std::expected<ProcessOutput, std::string>> read(std::string id);
  // Writes `data` to the child's standard input; writes to one process never interleave.
  boost::asio::awaitable<std::expected<void, std::string>> write_for_agent(std::string id, std::string agent_id,
                                                                           std::string data);
  // Removes the record and ends its process tree (SIGTERM, the grace period, SIGKILL). Succeeds
  // once the exit is collected; otherwise the record is put back and the kill fails.
  boost::asio::awaitable<std::expected<void, std::string>> kill(std::string id);
  boost::asio::awaitable<std::expected<void, std::string>> kill_for_agent(std::string id, std::string agent_id);
  // Kills every process of the agent (an agent that is killed leaves none behind).
  boost::asio::awaitable<void> kill_agent(std::string agent_id);

  std::vector<ProcessInfo> list(const std::string& agent_id) const;
  std::expected<void, std::string> ensure_agent_owns(const std::string& id, const std::string& agent_id) const;
  // Whether a running (not yet reaped) process of the agent has this pid.
  bool agent_owns_os_pid(const std::string& agent_id, std::uint32_t pid) const;

  struct Record;

 private:
  ProcessManager(std::size_t max_per_agent, std::shared_ptr<AgentPidRegistry> registry);
  std::shared_ptr<Record> find(const std::string& id) const;
  std::expected<ProcessOutput, std::string> take_output(const std::string& id) const;
  std::expected<std::string, std::string> launch(const ProcessStart& request, const boost::asio::any_io_executor& ex);
  void on_exit(const std::shared_ptr<Record>& record);
  static boost::asio::awaitable<void> watch_exit(std::weak_ptr<ProcessManager> manager, std::weak_ptr<Record> record,
                                                 int exit_fd);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Record>> processes_;
  std::size_t max_per_agent_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<AgentPidRegistry> registry_;
};

}  // namespace kestovan::runtime::tools
