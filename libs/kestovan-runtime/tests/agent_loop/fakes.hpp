#pragma once
// Stand-ins for the loop support's neighbours that are not built yet (kernel handle, graph
// memory writer, learning recorder, conversation gates), recording what they are asked.

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel_handle_stub.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/learning.hpp"
#include "kestovan/runtime/agent_loop/neighbours/plix_runtime.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "kestovan/runtime/kernel_handle.hpp"

namespace kestovan::runtime::agent_loop::fakes {

// A kernel whose driver factory honours provider URL overrides, as the real one does.
class FakeKernel : public kestovan::test::StubKernelHandle {
 public:
  struct Notice {
    std::string agent_id;
    std::string kind;
    std::optional<GraphMemoryWriteProvenance> provenance;
  };

  std::map<std::string, std::string> provider_urls;
  bool approval_required = false;
  std::expected<bool, std::string> approval_answer = true;
  std::expected<void, std::string> notify_result;
  bool recall_fails = false;
  std::map<std::string, nlohmann::json> kv;

  std::expected<llm::LlmDriverPtr, std::string> get_llm_driver(const drivers::DriverConfig& config) override {
    std::lock_guard lock(mu_);
    driver_requests_.push_back(config);
    drivers::DriverConfig effective = config;
    if (auto it = provider_urls.find(config.provider); it != provider_urls.end()) effective.base_url = it->second;
    auto d = drivers::create_driver(effective);
    if (!d) return std::unexpected(d.error().to_string());
    return *d;
  }
  std::optional<std::string> lookup_provider_url(std::string_view provider) override {
    auto it = provider_urls.find(std::string(provider));
    if (it == provider_urls.end()) return std::nullopt;
    return it->second;
  }
  bool requires_approval(std::string_view) override { return approval_required; }
  void record_orchestration_trace(types::OrchestrationTraceEvent event) override {
    std::lock_guard lock(mu_);
    traces.push_back(std::move(event));
  }
  std::vector<types::OrchestrationTraceEvent> traces;
  void touch_agent(std::string_view) override { touches.fetch_add(1); }
  std::optional<types::LlmConfig> live_llm_config() override { return llm_config; }
  std::atomic<int> touches{0};
  std::optional<types::LlmConfig> llm_config;
  boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string agent_id, std::string tool,
                                                                            std::string summary,
                                                                            nlohmann::json) override {
    {
      std::lock_guard lock(mu_);
      approvals_.push_back(agent_id + "|" + tool + "|" + summary);
    }
    co_return approval_answer;
  }
  boost::asio::awaitable<std::expected<void, std::string>> notify_graph_memory_write(
      std::string agent_id, std::string kind, std::optional<GraphMemoryWriteProvenance> provenance) override {
    {
      std::lock_guard lock(mu_);
      notices_.push_back({std::move(agent_id), std::move(kind), std::move(provenance)});
    }
    co_return notify_result;
  }
  std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (recall_fails) return std::unexpected(std::string("memory unavailable"));
    auto it = kv.find(std::string(key));
    if (it == kv.end()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(it->second);
  }
  std::expected<void, std::string> memory_store(std::string_view key, nlohmann::json value) override {
    std::lock_guard lock(mu_);
    ++stores_;
    kv[std::string(key)] = std::move(value);
    return {};
  }
  void append_product_telemetry_jsonl(std::string_view file, nlohmann::json object) override {
    std::lock_guard lock(mu_);
    telemetry_.emplace_back(std::string(file), std::move(object));
  }

  std::vector<drivers::DriverConfig> driver_requests() const {
    std::lock_guard lock(mu_);
    return driver_requests_;
  }
  std::vector<std::string> approvals() const {
    std::lock_guard lock(mu_);
    return approvals_;
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  int stores() const {
    std::lock_guard lock(mu_);
    return stores_;
  }
  std::vector<std::pair<std::string, nlohmann::json>> telemetry() const {
    std::lock_guard lock(mu_);
    return telemetry_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<drivers::DriverConfig> driver_requests_;
  std::vector<std::string> approvals_;
  std::vector<Notice> notices_;
  int stores_ = 0;
  std::vector<std::pair<std::string, nlohmann::json>> telemetry_;
};

// A model driver answering from a script; the last answer repeats once the script is used up.
class TurnScriptDriver : public llm::LlmDriver {
 public:
  std::deque<llm::LlmResult> script;
  std::vector<llm::CompletionRequest> requests;
  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override {
    requests.push_back(std::move(request));
    llm::LlmResult r = script.front();
    if (script.size() > 1) script.pop_front();
    co_return r;
  }
};

// A graph-memory writer keeping everything in memory; thread-safe.
class FakeGraphWriter : public GraphMemoryWriter {
 public:
  struct Fact {
    std::string text;
    std::vector<std::string> tags;
    std::optional<std::string> project_id;
    float confidence = 0;
  };
  struct Pattern {
    std::string name;
    std::vector<std::string> tools;
    float score = 0;
  };
  struct Episode {
    base::Uuid id;
    std::vector<std::string> tools;
    nlohmann::json trace;
  };

  explicit FakeGraphWriter(std::string agent_id = "11111111-2222-4333-8444-555555555555")
      : agent_id_(std::move(agent_id)) {}

  std::optional<std::string> failing_pattern;  // this pattern name writes nothing
  std::optional<std::string> episode_error;    // every episode write fails with this text

  std::string agent_id() const override { return agent_id_; }

  boost::asio::awaitable<void> record_fact_with_tags(std::string text, std::vector<std::string> tags,
                                                     std::optional<std::string> project_id, base::Uuid,
                                                     float confidence) override {
    std::lock_guard lock(mu_);
    facts_.push_back({std::move(text), std::move(tags), std::move(project_id), confidence});
    co_return;
  }
  boost::asio::awaitable<std::optional<PatternUpsertOutcome>> record_pattern_with_outcome(
      std::string name, std::vector<std::string> tools, std::optional<std::string>, std::optional<std::string>,
      float score) override {
    std::lock_guard lock(mu_);
    if (failing_pattern && *failing_pattern == name) co_return std::nullopt;
    // The same tool sequence updates the earlier pattern instead of adding one.
    for (auto& p : patterns_)
      if (p.tools == tools) {
        p.score = score;
        co_return PatternUpsertOutcome{.pattern_id = base::Uuid::v4()};
      }
    patterns_.push_back({std::move(name), std::move(tools), score});
    co_return PatternUpsertOutcome{.pattern_id = base::Uuid::v4(), .pattern_observation_count = 1};
  }
  void fire_write_hook(std::string kind, std::optional<nlohmann::json>) override {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(kind));
  }
  boost::asio::awaitable<std::expected<base::Uuid, std::string>> write_episode(
      std::vector<std::string> tools, std::optional<std::string>, std::optional<nlohmann::json> trace) override {
    // Yields once so concurrent recorders interleave like writers waiting on the graph lock.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    std::lock_guard lock(mu_);
    if (episode_error) co_return std::unexpected(*episode_error);
    Episode e{base::Uuid::v4(), std::move(tools), trace.value_or(nlohmann::json())};
    episodes_.push_back(e);
    co_return e.id;
  }

  std::vector<Fact> facts() const {
    std::lock_guard lock(mu_);
    return facts_;
  }
  std::vector<Pattern> patterns() const {
    std::lock_guard lock(mu_);
    return patterns_;
  }
  std::vector<std::string> hooks() const {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  std::vector<Episode> episodes() const {
    std::lock_guard lock(mu_);
    return episodes_;
  }

 private:
  std::string agent_id_;
  mutable std::mutex mu_;
  std::vector<Fact> facts_;
  std::vector<Pattern> patterns_;
  std::vector<std::string> hooks_;
  std::vector<Episode> episodes_;
};

class FakeRecorder : public LearningRecorder {
 public:
  struct Failure {
    std::string tool;
    std::string error;
    std::optional<std::string> source;
    std::optional<std::string> mcp_tool;
  };

  std::shared_ptr<GraphMemoryWriter> writer;
  std::optional<std::string> project_id;
  bool first_switch = false;
  std::vector<Failure> tool_failures;
  std::vector<std::string> validation_failures;

  std::shared_ptr<GraphMemoryWriter> graph_writer() const override { return writer; }
  std::optional<std::string> memory_project_id() const override { return project_id; }
  bool first_learning_switch_set() const override { return first_switch; }
  boost::asio::awaitable<void> record_tool_execution_failure_with_source(const memory::Session&, std::string tool,
                                                                         std::string error,
                                                                         std::optional<std::string> source,
                                                                         std::optional<std::string> mcp_tool) override {
    tool_failures.push_back({std::move(tool), std::move(error), std::move(source), std::move(mcp_tool)});
    co_return;
  }
  boost::asio::awaitable<void> record_plix_runtime_graph_validation_failure(const memory::Session&,
                                                                            std::string error) override {
    validation_failures.push_back(std::move(error));
    co_return;
  }
};

// Conversation gates with fixed answers; the withholding decision records its inputs.
class FakeGates : public ConversationGates {
 public:
  bool recent_activity = false;
  bool suppress = false;
  bool conversation_only = false;
  bool host_gate = false;
  std::optional<std::string> prior_before;
  std::optional<std::string> prior_after;

  mutable ChatPairs last_pairs;
  mutable std::optional<bool> last_override;
  mutable int suppress_calls = 0;

  bool session_transcript_recent_tool_activity(std::span<const types::Message>) const override {
    return recent_activity;
  }
  bool conversation_suppress_tools_gated(const ChatPairs& pairs, std::optional<bool> manifest_override, bool,
                                         std::int64_t, bool) const override {
    ++suppress_calls;
    last_pairs = pairs;
    last_override = manifest_override;
    return manifest_override.value_or(suppress);
  }
  bool conversation_only_planner_gate(std::string_view, std::optional<std::string_view>, const types::AgentManifest&,
                                      const memory::Session&, bool) const override {
    return conversation_only;
  }
  bool host_conversation_tool_gate_effective(const types::AgentManifest&) const override { return host_gate; }
  std::optional<std::string> prior_user_text_before_append(const memory::Session&) const override {
    return prior_before;
  }
  std::optional<std::string> prior_user_text_after_append(const memory::Session&) const override { return prior_after; }
};

// The in-process PLIX engine: one bridge answering as scripted.
class FakeBridge : public PlixRuntimeBridge {
 public:
  std::expected<TurnOutcome, std::string> answer = TurnOutcome{};
  std::vector<nlohmann::json> traces;
  std::expected<TurnOutcome, std::string> run_turn(std::string_view, std::string_view,
                                                   const TurnContext& context) override {
    traces.push_back(context.turn_trace_json);
    return answer;
  }
};

class FakeEngine : public PlixRuntimeEngine {
 public:
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::optional<std::string> construct_error;
  int constructed = 0;
  std::vector<std::string> logged;
  std::expected<std::shared_ptr<PlixRuntimeBridge>, std::string> with_delegation_cap(std::shared_ptr<GraphMemoryWriter>,
                                                                                     std::uint32_t) override {
    if (construct_error) return std::unexpected(*construct_error);
    ++constructed;
    return bridge;
  }
  void log_mapped_end_turn_fields(std::string_view agent, const TurnOutcome&) override { logged.emplace_back(agent); }
};

// Hands every turn the same graph-memory writer.
class FakeGraphOpener : public GraphMemoryOpener {
 public:
  std::shared_ptr<GraphMemoryWriter> writer;
  std::expected<std::shared_ptr<GraphMemoryWriter>, std::string> open_with_notify(std::string,
                                                                                  GraphMemoryWriteHook) override {
    return writer;
  }
  std::string expected_db_path(std::string_view) const override { return "graph.db"; }
};

}  // namespace kestovan::runtime::agent_loop::fakes
