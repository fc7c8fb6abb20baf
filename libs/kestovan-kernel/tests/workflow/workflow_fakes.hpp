#pragma once
// In-process stand-ins for the two callbacks of a workflow run: agents known by name, and a
// sender that answers each agent from a script (replies, errors, calls that never finish,
// and replies held until a number of calls have been made), recording every call.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestovan/kernel/workflow/engine.hpp"

namespace kestovan::kernel::workflow::testing {

// The run table's clock, moved by hand.
class ManualClock {
 public:
  base::Timestamp now() const {
    std::lock_guard lock(*mutex_);
    return *now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(*mutex_);
    *now_ = base::Timestamp(now_->time_point() + d);
  }
  WorkflowEngine::Clock function() const {
    return [now = now_, mutex = mutex_] {
      std::lock_guard lock(*mutex);
      return *now;
    };
  }

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<base::Timestamp> now_ =
      std::make_shared<base::Timestamp>(*base::Timestamp::parse_rfc3339("2026-05-01T10:00:00Z"));
};

inline WorkflowId kWorkflowId() { return *WorkflowId::from_str("11111111-2222-4333-8444-555555555555"); }

inline Workflow workflow_of(std::vector<WorkflowStep> steps) {
  Workflow wf;
  wf.id = kWorkflowId();
  wf.name = "test workflow";
  wf.description = "for tests";
  wf.steps = std::move(steps);
  wf.created_at = base::Timestamp::from_unix_seconds(1'700'000'000);
  return wf;
}

inline WorkflowStep step_of(std::string name, std::string agent, StepMode mode, std::string tmpl = "{{input}}") {
  WorkflowStep s;
  s.name = std::move(name);
  s.agent = StepAgent::by_name(std::move(agent));
  s.prompt_template = std::move(tmpl);
  s.mode = std::move(mode);
  return s;
}

// A fixed id per agent name.
inline types::AgentId agent_id_of(const std::string& name) {
  return types::AgentId(base::Uuid::v5(base::Uuid::namespace_dns(), name));
}

// Every name in `names` resolves, by name or by its id text.
inline AgentResolver agents(std::vector<std::string> names) {
  return [names = std::move(names)](const StepAgent& agent) -> std::optional<ResolvedAgent> {
    for (const auto& n : names) {
      const auto id = agent_id_of(n);
      if (const auto* by = std::get_if<StepAgent::ByName>(&agent.value); by && by->name == n)
        return ResolvedAgent{id, n};
      if (const auto* by = std::get_if<StepAgent::ById>(&agent.value); by && by->id == id.to_string())
        return ResolvedAgent{id, n};
    }
    return std::nullopt;
  };
}
inline AgentResolver no_agents() { return agents({}); }
inline MessageSender unused_sender() {
  return [](types::AgentId, std::string, const WorkflowStep&, std::size_t) -> boost::asio::awaitable<SenderResult> {
    co_return std::unexpected(std::string("no agent should be asked"));
  };
}

struct Act {
  enum class Kind { Reply, Error, Never, HeldReply };
  Kind kind = Kind::Reply;
  std::string text;
  std::uint64_t input_tokens = 3;
  std::uint64_t output_tokens = 2;

  static Act reply(std::string t, std::uint64_t in = 3, std::uint64_t out = 2) {
    return {Kind::Reply, std::move(t), in, out};
  }
  static Act error(std::string t) { return {Kind::Error, std::move(t)}; }
  static Act never() { return {Kind::Never, {}}; }
  // Answers only once the sender has been asked `held_until` times in all.
  static Act held(std::string t) { return {Kind::HeldReply, std::move(t)}; }
};

struct Call {
  std::string agent;
  std::string prompt;
  std::string step;
  std::size_t position = 0;
};

class ScriptedSender {
 public:
  // Acts by agent name, in order; an agent past its script echoes "<name>:<prompt>".
  void script(const std::string& agent, std::vector<Act> acts) {
    for (auto& a : acts) acts_[agent].push_back(std::move(a));
  }
  // Held replies wait until this many calls have started.
  std::size_t held_until = 0;

  MessageSender sender() {
    return [this](types::AgentId agent, std::string prompt, const WorkflowStep& step, std::size_t position) {
      std::string name = name_of(agent);
      Act act = next(name, prompt);
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({name, prompt, step.name, position});
      }
      return run(this, std::move(act));
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.prompt);
    return out;
  }
  // Calls whose awaitable has started to run.
  std::size_t started() const { return started_; }

  std::vector<std::string> known;  // agent names, for mapping ids back

 private:
  std::string name_of(const types::AgentId& id) const {
    for (const auto& n : known)
      if (agent_id_of(n) == id) return n;
    return id.to_string();
  }
  Act next(const std::string& agent, const std::string& prompt) {
    std::lock_guard lock(mutex_);
    auto& q = acts_[agent];
    if (q.empty()) return Act::reply(agent + ":" + prompt);
    Act a = std::move(q.front());
    q.pop_front();
    return a;
  }

  static boost::asio::awaitable<SenderResult> run(ScriptedSender* self, Act act) {
    ++self->started_;
    auto ex = co_await boost::asio::this_coro::executor;
    switch (act.kind) {
      case Act::Kind::Reply:
        co_return StepReply{act.text, act.input_tokens, act.output_tokens};
      case Act::Kind::Error:
        co_return std::unexpected(act.text);
      case Act::Kind::Never: {
        boost::asio::steady_timer forever(ex, std::chrono::steady_clock::time_point::max());
        co_await forever.async_wait(boost::asio::use_awaitable);  // throws once given up
        co_return std::unexpected(std::string("a call that never ends has ended"));
      }
      case Act::Kind::HeldReply: {
        // Owned by the waiting calls only, so it goes with them, before their io_context.
        auto gate = self->gate_.lock();
        if (!gate) {
          gate = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
          self->gate_ = gate;
        }
        if (self->started_ >= self->held_until) {
          gate->cancel();
        } else {
          co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return StepReply{act.text, act.input_tokens, act.output_tokens};
      }
    }
    co_return std::unexpected(std::string("unreachable"));
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Act>> acts_;
  std::vector<Call> calls_;
  std::atomic<std::size_t> started_{0};
  std::weak_ptr<boost::asio::steady_timer> gate_;
};

}  // namespace kestovan::kernel::workflow::testing
