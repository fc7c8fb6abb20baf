#include "daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/processes.hpp"

extern char** environ;

namespace kestovan::e2e {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 17> kStrippedVariables = {
    "OPENAI_API_KEY",   "ANTHROPIC_API_KEY",  "GEMINI_API_KEY",  "GOOGLE_API_KEY",   "GROQ_API_KEY",
    "DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "MISTRAL_API_KEY", "TOGETHER_API_KEY", "FIREWORKS_API_KEY",
    "XAI_API_KEY",      "PERPLEXITY_API_KEY", "COHERE_API_KEY",  "DUSKWELL_HOME",    "KESTOVAN_LOG",
    "DUSKWELL_API_KEY", "DUSKWELL_LISTEN"};

bool stripped(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view s : kStrippedVariables)
    if (name == s) return true;
  return name == "HOME" || name == "KESTOVAN_HOME";
}

}  // namespace

Daemon::Daemon(const fs::path& root, const std::string& log_name, std::map<std::string, std::string> extra_env,
               std::vector<std::string> args)
    : log_path_(root / log_name) {
  // An ephemeral API port unless the test names one: daemons of parallel tests never collide.
  extra_env.emplace("DUSKWELL_LISTEN", "127.0.0.1:0");
  // Nor do they ask the public dashboard feed, unless they point the daemon at one of their own.
  if (!extra_env.contains("KESTOVAN_DASHBOARD_FEED")) extra_env.emplace("KESTOVAN_DASHBOARD_AUTO_UPDATE", "0");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // A variable the test sets replaces the inherited one: getenv takes the first entry of a
    // name, so an inherited SSL_CERT_FILE would otherwise win over the test's certificate.
    const std::string_view entry(*e);
    if (!stripped(entry) && !extra_env.contains(std::string(entry.substr(0, entry.find('='))))) env.emplace_back(*e);
  }
  env.push_back("HOME=" + root.string());
  env.push_back("KESTOVAN_HOME=" + (root / "home").string());
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_storage{KESTOVAN_DAEMON};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the daemon");
}

Daemon::~Daemon() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string Daemon::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t Daemon::count(const std::string& text) const {
  std::istringstream in(log());
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

bool Daemon::running() {
  if (reaped_) return false;
  const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

// Polled: the daemon's log is a file another process writes, and nothing signals a write.
bool Daemon::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    if (const_cast<Daemon*>(this)->running() == false) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void Daemon::signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds limit) {
  if (!reaped_ && !test::wait_process_end(pid_, limit)) return std::nullopt;
  if (!reaped_ && ::waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
  if (!reaped_) return std::nullopt;
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

}  // namespace kestovan::e2e
