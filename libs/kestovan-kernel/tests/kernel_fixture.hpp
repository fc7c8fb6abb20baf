#pragma once
// A booted kernel on a temporary data home, with the provider keys of the test's own
// environment out of the way and the local model servers pointed at a closed port, so a
// boot never reaches anything outside the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestovan/kernel/kernel.hpp"
#include "kestovan/types/config/published_env.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel::testing {

inline constexpr std::array<const char*, 16> kProviderKeyVariables = {
    "OPENAI_API_KEY",   "ANTHROPIC_API_KEY", "GEMINI_API_KEY",     "GOOGLE_API_KEY",
    "GROQ_API_KEY",     "DEEPSEEK_API_KEY",  "OPENROUTER_API_KEY", "MISTRAL_API_KEY",
    "TOGETHER_API_KEY", "FIREWORKS_API_KEY", "XAI_API_KEY",        "PERPLEXITY_API_KEY",
    "COHERE_API_KEY",   "DUSKWELL_API_KEY",  "DUSKWELL_LISTEN",    "GOOGLE_OAUTH_CLIENT_ID"};

// Nothing answers here: connections are refused at once.
inline constexpr const char* kClosedPortUrl = "http://127.0.0.1:1";

// The kernel's io_context with worker threads, as the daemon runs it.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 2) : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `done` until it holds; the generous limit only guards against a hang.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The most turns of one agent seen in flight at once, sampled every millisecond from
// construction until `stop`.
class PeakInflight {
 public:
  PeakInflight(DuskwellKernel& kernel, types::AgentId agent)
      : watcher_([this, &kernel, agent] {
          while (watching_) {
            peak_ = std::max(peak_.load(), kernel.turn_state().inflight(agent));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PeakInflight() { stop(); }
  std::uint32_t stop() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> watching_{true};
  std::atomic<std::uint32_t> peak_{0};
  std::thread watcher_;
};

// Script agents' tests run real python3 children; without one on the tests' search path
// ("/usr/bin:/bin") they are skipped.
inline bool have_python3() {
  for (const char* dir : {"/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/python3").c_str(), X_OK) == 0) return true;
  return false;
}

class KernelTest : public ::testing::Test {
 protected:
  KernelTest() {
    for (const char* name : kProviderKeyVariables) env_.set(name, std::nullopt);
    env_.set("KESTOVAN_DISABLE_DEFAULT_PLIX_MCP", "1");
  }
  // What a kernel published (the WhatsApp gateway's address, say) would steer the kernels of
  // the cases that follow in this process.
  ~KernelTest() override { types::forget_published_process_env(); }

  // The defaults on this test's data home, local servers unreachable.
  types::KernelConfig base_config() const {
    types::KernelConfig c = types::KernelConfig::defaults();
    for (const char* local : {"ollama", "vllm", "lmstudio", "lemonade", "plixlang"})
      c.provider_urls[local] = kClosedPortUrl;
    c.marrowix_workspace.run_export_on_startup = false;
    return c;
  }

  // Boots and shares the kernel the way a host does.
  std::shared_ptr<DuskwellKernel> boot(types::KernelConfig config) {
    auto booted = DuskwellKernel::boot_with_config(std::move(config));
    if (!booted) {
      ADD_FAILURE() << booted.error().to_string();
      return nullptr;
    }
    std::shared_ptr<DuskwellKernel> k = std::move(*booted);
    k->set_self_handle(k);
    return k;
  }
  std::shared_ptr<DuskwellKernel> boot() { return boot(base_config()); }

  // Writes the data home's .env file, which boot reads into the credential resolver.
  static void write_dotenv(const types::KernelConfig& config, const std::string& text) {
    std::filesystem::create_directories(config.home_dir);
    std::ofstream(config.home_dir / ".env") << text;
  }

  // Sets a variable for the rest of the test.
  void set_env(const char* name, std::optional<std::string> value) { env_.set(name, std::move(value)); }

  test::TempHome home;

 private:
  test::EnvGuards env_;
};

}  // namespace kestovan::kernel::testing
