#pragma once
// A recording chat adapter and a scripted kernel side for the bridge's tests. Both write
// into one journal, so a test reads what reached the platform and the kernel in order.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/base/watch.hpp"
#include "kestovan/channels/bridge/adapter.hpp"
#include "kestovan/channels/bridge/handle.hpp"

namespace kestovan::channels::fake {

class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that start with `prefix`.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view prefix) const { return with_prefix(prefix).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingAdapter : public ChannelAdapter {
 public:
  RecordingAdapter(std::shared_ptr<Journal> journal, std::string name = "fake",
                   ChannelType type = ChannelType::custom("fake"))
      : journal_(std::move(journal)), name_(std::move(name)), type_(std::move(type)) {
    auto [tx, rx] = base::make_channel<ChannelMessage>(kInboundQueueSize);
    inbound = std::move(tx);
    stream_ = std::move(rx);
  }

  base::ChannelSender<ChannelMessage> inbound;
  bool suppress = false;
  std::optional<std::string> start_error;
  std::optional<std::string> send_error;
  // Counts typing indicators, so a test can wait for them.
  base::WatchSender<int> typing_count = base::watch_channel(0).first;

  std::string name() const override { return name_; }
  ChannelType channel_type() const override { return type_; }
  boost::asio::awaitable<ChannelResult<ChannelStream>> start() override {
    if (start_error) co_return std::unexpected(*start_error);
    co_return std::move(stream_);
  }
  boost::asio::awaitable<ChannelResult<>> send(const ChannelUser& user, ChannelContent content) override {
    journal_->add("send " + user.platform_id + ": " + text_of(content));
    if (send_error) co_return std::unexpected(*send_error);
    co_return ChannelResult<>{};
  }
  boost::asio::awaitable<ChannelResult<>> send_in_thread(const ChannelUser& user, ChannelContent content,
                                                         const std::string& thread) override {
    journal_->add("thread " + thread + " " + user.platform_id + ": " + text_of(content));
    if (send_error) co_return std::unexpected(*send_error);
    co_return ChannelResult<>{};
  }
  boost::asio::awaitable<ChannelResult<>> send_typing(const ChannelUser& user) override {
    journal_->add("typing " + user.platform_id);
    typing_count.send(typing_count.borrow() + 1);
    co_return ChannelResult<>{};
  }
  boost::asio::awaitable<ChannelResult<>> send_reaction(const ChannelUser&, const std::string& message_id,
                                                        const LifecycleReaction& r) override {
    journal_->add("react " + message_id + " " + r.emoji);
    co_return std::unexpected(std::string("reactions fail here"));
  }
  boost::asio::awaitable<ChannelResult<>> stop() override {
    journal_->add("stop");
    co_return ChannelResult<>{};
  }
  bool suppress_error_responses() const override { return suppress; }

  static std::string text_of(const ChannelContent& c) {
    if (const auto* t = std::get_if<content::Text>(&c)) return t->text;
    return debug_text(c);
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  ChannelType type_;
  ChannelStream stream_;
};

// Answers every operation from its script and writes each call into the journal, with
// agents shown by name.
class ScriptedHandle : public ChannelBridgeHandle {
 public:
  explicit ScriptedHandle(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  types::AgentId add_agent(const std::string& name) {
    auto id = types::AgentId::generate();
    agents.emplace_back(id, name);
    return id;
  }
  std::string name_of(types::AgentId id) const {
    for (const auto& [a, n] : agents) {
      if (a == id) return n;
    }
    return id.to_string();
  }

  AgentList agents;
  bool list_fails = false;
  std::optional<types::ChannelOverrides> overrides;
  // action -> refusal text
  std::map<std::string, std::string> refusals;
  std::optional<std::string> auto_reply;
  std::optional<std::string> spawn_error;
  // The agent's answer: a reply, or an error text when it starts with "ERR ".
  std::function<std::string(const std::string& agent, const std::string& text)> answer =
      [](const std::string& agent, const std::string& text) { return agent + " says " + text; };
  // When set, agent calls wait until the gate's value reaches their turn number.
  std::optional<base::WatchReceiver<int>> gate;
  int gate_extra = 0;  // a turn waits for its number plus this

  Task<HandleResult<std::string>> send_message(types::AgentId agent, std::string text) override {
    const int turn = next_turn();
    journal_->add("send_message " + name_of(agent) + ": " + text);
    co_return co_await answer_after_gate(turn, name_of(agent), text);
  }
  Task<HandleResult<std::string>> send_message_with_blocks(types::AgentId agent,
                                                           std::vector<types::ContentBlock> blocks) override {
    const int turn = next_turn();
    std::string shown;
    for (const auto& b : blocks) {
      if (!shown.empty()) shown += " + ";
      if (const auto* t = b.get_if<types::ContentBlockAlternatives::Text>()) shown += "text " + t->text;
      if (const auto* i = b.get_if<types::ContentBlockAlternatives::Image>()) shown += "image " + i->media_type;
    }
    journal_->add("send_blocks " + name_of(agent) + ": " + shown);
    co_return co_await answer_after_gate(turn, name_of(agent), shown);
  }
  Task<HandleResult<std::optional<types::AgentId>>> find_agent_by_name(std::string name) override {
    journal_->add("find_agent_by_name " + name);
    for (const auto& [id, n] : agents) {
      if (n == name) co_return std::optional(id);
    }
    co_return std::optional<types::AgentId>{};
  }
  Task<HandleResult<AgentList>> list_agents() override {
    if (list_fails) co_return std::unexpected(std::string("registry unavailable"));
    co_return agents;
  }
  Task<HandleResult<types::AgentId>> spawn_agent_by_name(std::string name) override {
    journal_->add("spawn_agent_by_name " + name);
    if (spawn_error) co_return std::unexpected(*spawn_error);
    co_return add_agent(name);
  }
  Task<std::string> uptime_info() override { co_return text("uptime_info"); }
  Task<std::string> list_models_text() override { co_return text("list_models_text"); }
  Task<std::string> list_providers_text() override { co_return text("list_providers_text"); }
  Task<HandleResult<std::string>> reset_session(types::AgentId a) override { co_return agent_text("reset_session", a); }
  Task<HandleResult<std::string>> compact_session(types::AgentId a) override {
    co_return std::unexpected(text("compact_session " + name_of(a)) + " failed");
  }
  Task<HandleResult<std::string>> set_model(types::AgentId a, std::string model) override {
    co_return agent_text("set_model", a, model);
  }
  Task<HandleResult<std::string>> stop_run(types::AgentId a) override { co_return agent_text("stop_run", a); }
  Task<HandleResult<std::string>> session_usage(types::AgentId a) override { co_return agent_text("session_usage", a); }
  Task<HandleResult<std::string>> set_thinking(types::AgentId a, bool on) override {
    co_return agent_text("set_thinking", a, on ? "true" : "false");
  }
  Task<std::string> list_skills_text() override { co_return text("list_skills_text"); }
  Task<std::string> list_hands_text() override { co_return text("list_hands_text"); }
  Task<HandleResult<>> authorize_channel_user(std::string key, std::string user, std::string action) override {
    journal_->add("authorize " + key + " " + user + " " + action);
    if (auto it = refusals.find(action); it != refusals.end()) co_return std::unexpected(it->second);
    co_return HandleResult<>{};
  }
  Task<std::optional<types::ChannelOverrides>> channel_overrides(std::string) override { co_return overrides; }
  Task<void> record_delivery(types::AgentId agent, std::string key, std::string recipient, bool ok,
                             std::optional<std::string> error, std::optional<std::string> thread) override {
    journal_->add("record_delivery " + name_of(agent) + " " + key + " " + recipient + " " + (ok ? "sent" : "failed") +
                  (error ? " error=" + *error : "") + (thread ? " thread=" + *thread : ""));
    co_return;
  }
  Task<std::optional<std::string>> check_auto_reply(types::AgentId, std::string) override { co_return auto_reply; }
  Task<std::string> list_workflows_text() override { co_return text("list_workflows_text"); }
  Task<std::string> run_workflow_text(std::string name, std::string input) override {
    co_return text("run_workflow_text " + name + "|" + input);
  }
  Task<std::string> list_triggers_text() override { co_return text("list_triggers_text"); }
  Task<std::string> create_trigger_text(std::string agent, std::string pattern, std::string prompt) override {
    co_return text("create_trigger_text " + agent + "|" + pattern + "|" + prompt);
  }
  Task<std::string> delete_trigger_text(std::string prefix) override {
    co_return text("delete_trigger_text " + prefix);
  }
  Task<std::string> list_schedules_text() override { co_return text("list_schedules_text"); }
  Task<std::string> manage_schedule_text(std::string action, std::vector<std::string> rest) override {
    std::string joined;
    for (const auto& w : rest) joined += "|" + w;
    co_return text("manage_schedule_text " + action + joined);
  }
  Task<std::string> list_approvals_text() override { co_return text("list_approvals_text"); }
  Task<std::string> resolve_approval_text(std::string prefix, bool approve) override {
    co_return text("resolve_approval_text " + prefix + (approve ? " approve" : " reject"));
  }
  Task<std::string> budget_text() override { co_return text("budget_text"); }
  Task<std::string> peers_text() override { co_return text("peers_text"); }
  Task<std::string> a2a_agents_text() override { co_return text("a2a_agents_text"); }

 private:
  int next_turn() {
    std::lock_guard lock(mu_);
    return ++turns_;
  }
  boost::asio::awaitable<HandleResult<std::string>> answer_after_gate(int turn, std::string agent, std::string text) {
    if (gate) co_await gate->wait_for([need = turn + gate_extra](int open) { return open >= need; });
    std::string reply = answer(agent, text);
    if (reply.starts_with("ERR ")) co_return std::unexpected(reply.substr(4));
    co_return reply;
  }
  // Journals the call and answers with its own description.
  std::string text(std::string call) {
    journal_->add(call);
    return "<" + call + ">";
  }
  HandleResult<std::string> agent_text(const std::string& op, types::AgentId a, const std::string& arg = {}) {
    return text(op + " " + name_of(a) + (arg.empty() ? "" : " " + arg));
  }

  std::shared_ptr<Journal> journal_;
  std::mutex mu_;
  int turns_ = 0;
};

inline ChannelMessage text_message(std::string text, std::string from = "u1",
                                   ChannelType channel = ChannelType::custom("fake")) {
  ChannelMessage m;
  m.channel = std::move(channel);
  m.platform_message_id = "m1";
  m.sender = ChannelUser{.platform_id = std::move(from), .display_name = "", .internal_user_id = std::nullopt};
  m.content = content::Text{std::move(text)};
  return m;
}

}  // namespace kestovan::channels::fake
