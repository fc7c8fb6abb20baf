#pragma once
// What a turn's agent loop gets of the agent's graph memory: the writer opener over the data
// home, the prompt memory services and the memory policy resolved for this turn.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "kestovan/runtime/graph/graph_turn_memory.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::kernel {

// The agents' graph writers, kept open from one turn to the next: opening a store (its schema
// check included) and closing it (a WAL checkpoint and sync) cost more than a turn's own graph
// work. A writer is handed out again only while its database file is still the one it opened
// (same device and inode); otherwise it is opened afresh, as a deleted or replaced file would
// be. Each turn's write hook is the one the writer calls while the turn holds its handle. At
// most `capacity` writers stay open; the least recently used one closes first.
class GraphWriterCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;
  explicit GraphWriterCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::expected<std::shared_ptr<runtime::agent_loop::GraphMemoryWriter>, std::string> open(
      const std::filesystem::path& home, std::string agent_id, runtime::agent_loop::GraphMemoryWriteHook hook);
  // Closes the agent's writer once the turns holding it let go.
  void forget(std::string_view agent_id);
  std::size_t size() const;

 private:
  struct HookSlot;
  struct Entry {
    std::filesystem::path home;
    std::string agent_id;
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<runtime::graph::GraphMemoryWriter> writer;
    std::shared_ptr<HookSlot> slot;
    std::uint64_t last_used = 0;
  };
  std::shared_ptr<runtime::agent_loop::GraphMemoryWriter> lend(Entry& e,
                                                               runtime::agent_loop::GraphMemoryWriteHook hook);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// The loop's opener over a kernel's writer cache.
class CachedGraphMemoryOpener final : public runtime::agent_loop::GraphMemoryOpener {
 public:
  CachedGraphMemoryOpener(std::filesystem::path home, GraphWriterCache& cache)
      : home_(std::move(home)), cache_(cache), plain_({.home = home_}) {}
  std::expected<std::shared_ptr<runtime::agent_loop::GraphMemoryWriter>, std::string> open_with_notify(
      std::string agent_id, runtime::agent_loop::GraphMemoryWriteHook hook) override {
    return cache_.open(home_, std::move(agent_id), std::move(hook));
  }
  std::string expected_db_path(std::string_view agent_id) const override { return plain_.expected_db_path(agent_id); }

 private:
  std::filesystem::path home_;
  GraphWriterCache& cache_;
  runtime::graph::GraphMemoryWriterOpener plain_;
};

class TurnGraphMemory {
 public:
  TurnGraphMemory(const std::filesystem::path& home, GraphWriterCache& writers) : home_(home), opener_(home, writers) {}
  // The loop borrows this object's parts: it must outlive the loop.
  void attach(runtime::agent_loop::AgentLoopInputs& loop, const types::AgentManifest& manifest,
              std::string_view agent_id);

 private:
  std::filesystem::path home_;
  CachedGraphMemoryOpener opener_;
  runtime::graph::GraphTurnMemoryServices services_;
};

// The kernel's own graph writes (operator-terminal facts): a writer over the agent's database
// in the data home, opened for each write, without a hook.
std::shared_ptr<GraphMemoryWriter> plix_graph_memory_writers(const std::filesystem::path& home);

}  // namespace kestovan::kernel
