#pragma once
// A booted kernel whose default model is served by the scripted fake provider, with helpers
// to spawn agents and send them messages through the kernel's message entry.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "support/async.hpp"
#include "support/fake_provider.hpp"

namespace kestovan::kernel::testing {

// Keeps every audit entry, for tests that check what a turn left.
struct AuditEntry {
  std::string agent_id;
  AuditAction action;
  std::string detail;
  std::string outcome;
};
class RecordingAudit : public AuditLog {
 public:
  std::string record(std::string_view agent, AuditAction action, std::string_view detail,
                     std::string_view outcome) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(agent), action, std::string(detail), std::string(outcome)});
    return {};
  }
  std::vector<AuditEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AuditEntry> entries_;
};

class TurnTest : public KernelTest {
 protected:
  types::KernelConfig fake_config() {
    types::KernelConfig c = base_config();
    c.default_model = {"openai", "gpt-4o-mini", "TEST_TURN_KEY", provider.openai_base_url()};
    return c;
  }
  std::shared_ptr<DuskwellKernel> boot_fake(std::function<void(types::KernelConfig&)> tweak = {}) {
    set_env("TEST_TURN_KEY", "turn-secret");
    types::KernelConfig c = fake_config();
    if (tweak) tweak(c);
    kernel = boot(std::move(c));
    if (kernel) kernel->services().audit = recorder;
    return kernel;
  }
  types::AgentId spawn(std::string name, std::function<void(types::AgentManifest&)> tweak = {}) {
    types::AgentManifest m;
    m.name = std::move(name);
    m.model.system_prompt = "You are the test agent.";
    if (tweak) tweak(m);
    auto id = kernel->spawn_agent_with_parent(std::move(m), std::nullopt);
    EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
    return *id;
  }
  TurnResult send(const types::AgentId& id, std::string text) {
    auto k = kernel;
    return kestovan::test::run_on(rt.executor(), k->send_message(id, std::move(text)));
  }
  memory::Session stored_session(const types::AgentId& id) {
    auto entry = kernel->registry().get(id);
    auto s = kernel->memory()->sessions().get_session(entry->session_id);
    EXPECT_TRUE(s && *s);
    return **s;
  }
  std::int64_t count_rows(const std::string& table, const types::AgentId& id) {
    auto conn = kernel->memory()->pool()->acquire();
    auto st = (*conn)->prepare("SELECT COUNT(*) FROM " + table + " WHERE agent_id = ?1");
    (void)st->bind_text(1, id.to_string());
    (void)st->step();
    return st->column_int64(0);
  }
  // The turns' entries (spawning audits too).
  std::vector<AuditEntry> audit() const {
    std::vector<AuditEntry> turns;
    for (auto& e : recorder->entries())
      if (e.action == AuditAction::AgentMessage) turns.push_back(std::move(e));
    return turns;
  }

  // Public for the table-driven cases that set them up.
 public:
  test::FakeProvider provider;
  Runtime rt{2};
  std::shared_ptr<DuskwellKernel> kernel;
  std::shared_ptr<RecordingAudit> recorder = std::make_shared<RecordingAudit>();
};

}  // namespace kestovan::kernel::testing
