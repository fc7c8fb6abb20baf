#pragma once
// The API's tests run the real router on the real server over loopback sockets, against a
// kernel made of the real kernel services (registry, supervisor, scheduler, a SQLite memory
// substrate in a temp data home). A blocking HTTP/1.1 client sends exact bytes and reads
// whole answers, chunked or sized.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http_server.hpp"
#include "kestovan/api/server/router.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::api::test {

struct AuditRecord {
  std::string agent;
  AuditAction action;
  std::string detail;
  std::string outcome;
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

class TestKernel : public ApiKernel {
 public:
  explicit TestKernel(const std::filesystem::path& home);

  std::shared_ptr<const types::KernelConfig> config() const override;
  kernel::AgentRegistry& registry() override { return registry_; }
  const kernel::Supervisor& supervisor() const override { return supervisor_; }
  const kernel::AgentScheduler& scheduler() const override { return scheduler_; }
  std::shared_ptr<memory::MemorySubstrate> memory() const override { return memory_; }
  std::shared_ptr<const runtime::drivers::LlmCallMetrics> llm_metrics() const override { return llm_metrics_; }
  types::AdaptiveEcoConfig adaptive_eco_config() const override { return config()->adaptive_eco; }
  void audit(std::string_view agent, AuditAction action, std::string_view detail, std::string_view outcome) override;
  std::optional<std::vector<SkillSummary>> installed_skills() const override;
  void shutdown() override { ++shutdowns; }

  // Replaces the live configuration.
  void set_config(types::KernelConfig config);
  void edit_config(const std::function<void(types::KernelConfig&)>& fn);
  std::vector<AuditRecord> audits() const;
  // Registers an agent with the given name (and optional state) and returns its id.
  types::AgentId add_agent(std::string name, types::AgentState state = types::AgentState::Running);

  kernel::Supervisor supervisor_;
  kernel::AgentScheduler scheduler_;
  std::optional<std::vector<SkillSummary>> skills = std::vector<SkillSummary>{};
  std::atomic<int> shutdowns{0};
  std::shared_ptr<memory::MemorySubstrate> memory_;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const types::KernelConfig> config_;
  kernel::AgentRegistry registry_;
  std::shared_ptr<runtime::drivers::LlmCallMetrics> llm_metrics_ = std::make_shared<runtime::drivers::LlmCallMetrics>();
  std::vector<AuditRecord> audits_;
};

// The router built over a TestKernel, served on a listener of its own.
class ApiServer {
 public:
  // `listen`: "127.0.0.1" (default) or "::" to see IPv4 clients in their mapped IPv6 form.
  explicit ApiServer(std::shared_ptr<TestKernel> kernel, RouterOptions options = {}, std::string listen = "127.0.0.1",
                     std::uint16_t port = 0);
  ~ApiServer();

  std::uint16_t port() const { return server_->local_address().port; }
  const AppStatePtr& state() const { return state_; }
  HttpServer& http() { return *server_; }
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<HttpServer> server_;
  AppStatePtr state_;
  bool stopped_ = false;
};

struct ClientResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One keep-alive connection to the server.
class HttpClient {
 public:
  // Connects to `host`:`port` (an IPv4 or IPv6 literal).
  HttpClient(std::string host, std::uint16_t port);
  ~HttpClient();

  ClientResponse send(const ClientRequest& req);
  ClientResponse get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {});
  ClientResponse post_json(std::string target, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers = {});
  // Writes raw bytes, then reads one answer (`head`: the answer to a HEAD request).
  ClientResponse raw(std::string_view bytes, bool head = false);
  void write(std::string_view bytes);
  ClientResponse read_response(bool head = false);
  // Exactly `n` bytes of what follows (after an upgrade), buffered bytes first.
  std::string read_exact(std::size_t n);
  // Whether the server has closed the connection (a read sees the end).
  bool closed_by_peer(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A temp data home, a kernel over it, and the server once `start` is called.
class ApiTest : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<TestKernel> kernel = std::make_shared<TestKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;

  // A budget no test exhausts unless it means to.
  static RouterOptions generous();
  ApiServer& start(RouterOptions options = generous(), std::string listen = "127.0.0.1");
  std::uint16_t port() const { return server->port(); }
  void set_api_key(std::string key) {
    kernel->edit_config([&](types::KernelConfig& c) { c.api_key = std::move(key); });
  }
};

// A route pattern with each parameter filled with a sample no literal segment uses
// ("{id}" -> "p-id", "{*id}" -> "prov/model").
std::string concrete_path(std::string_view pattern);

// A one-off GET on a fresh connection to 127.0.0.1.
ClientResponse get(std::uint16_t port, std::string target,
                   std::vector<std::pair<std::string, std::string>> headers = {});

// Waits for a condition that another thread brings about, and returns as soon as it holds. The
// limit only bounds how long a failure takes: under the sanitizers, with a test to every core,
// a change that passes through several tasks (a client leaving, seen by the writer, the turn's
// stream let go) has taken over three seconds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace kestovan::api::test
