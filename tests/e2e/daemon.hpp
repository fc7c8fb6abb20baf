#pragma once
// The real daemon as a child process: its own environment (a temporary data home, no provider
// keys), its standard output and error collected in a log file, and waits with generous
// deadlines that only guard against hangs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestovan::e2e {

using namespace std::chrono_literals;

class Daemon {
 public:
  // Starts the daemon with HOME=<root>, KESTOVAN_HOME=<root>/home and the API on an ephemeral
  // loopback port, plus `extra_env`; provider key variables of the test's own environment
  // are left out.
  Daemon(const std::filesystem::path& root, const std::string& log_name,
         std::map<std::string, std::string> extra_env = {}, std::vector<std::string> args = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const;
  // Lines of the log that contain `text`.
  std::size_t count(const std::string& text) const;
  // Waits until the log contains `text` or the daemon has exited.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 30s) const;
  void signal(int signo) const;
  // The exit status (WEXITSTATUS) once it exited normally; none on a timeout or a signal death.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);
  bool running();

 private:
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kestovan::e2e
