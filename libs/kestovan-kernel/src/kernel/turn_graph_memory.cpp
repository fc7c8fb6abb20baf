#include "turn_graph_memory.hpp"

#include "kestovan/base/log.hpp"

namespace kestovan::kernel {

void TurnGraphMemory::attach(runtime::agent_loop::AgentLoopInputs& loop, const types::AgentManifest& manifest,
                             std::string_view agent_id) {
  loop.graph_memory = &opener_;
  loop.turn_memory = &services_;
  loop.memory_policy = runtime::graph::MemoryContextPolicy::from_manifest_for_agent(manifest.metadata, agent_id, home_);
}

namespace {

class PlixGraphMemoryWriters final : public GraphMemoryWriter {
 public:
  explicit PlixGraphMemoryWriters(std::filesystem::path home) : home_(std::move(home)) {}
  std::shared_ptr<runtime::agent_loop::GraphMemoryWriter> open_with_notify(std::string_view agent_id) override {
    auto w = runtime::graph::GraphMemoryWriter::open_with_notify(agent_id, nullptr, {.home = home_});
    if (!w) {
      base::logger("kernel")->warn("PLIX graph memory: open failed agent_id={} error={}", agent_id, w.error());
      return nullptr;
    }
    return *w;
  }

 private:
  std::filesystem::path home_;
};

}  // namespace

std::shared_ptr<GraphMemoryWriter> plix_graph_memory_writers(const std::filesystem::path& home) {
  return std::make_shared<PlixGraphMemoryWriters>(home);
}

}  // namespace kestovan::kernel
