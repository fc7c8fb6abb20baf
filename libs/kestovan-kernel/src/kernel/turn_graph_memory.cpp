#include "turn_graph_memory.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kestovan/base/log.hpp"

namespace kestovan::kernel {

using runtime::agent_loop::GraphMemoryWriteHook;

// The hook of the turn that holds the writer now; turns are told apart by their lending number.
struct GraphWriterCache::HookSlot {
  std::mutex mutex;
  GraphMemoryWriteHook hook;
  std::uint64_t lent = 0;

  GraphMemoryWriteHook current() {
    std::lock_guard lock(mutex);
    return hook;
  }
};

namespace {

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

std::shared_ptr<runtime::agent_loop::GraphMemoryWriter> GraphWriterCache::lend(Entry& e, GraphMemoryWriteHook hook) {
  e.last_used = ++clock_;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(e.slot->mutex);
    e.slot->hook = std::move(hook);
    number = ++e.slot->lent;
  }
  // The handle's end is the turn's end: its hook goes with it, as it went with a writer of its own.
  auto writer = e.writer;
  auto slot = e.slot;
  runtime::graph::GraphMemoryWriter* raw = writer.get();
  return std::shared_ptr<runtime::graph::GraphMemoryWriter>(
      raw, [writer = std::move(writer), slot = std::move(slot), number](runtime::graph::GraphMemoryWriter*) {
        std::lock_guard lock(slot->mutex);
        if (slot->lent == number) slot->hook.reset();
      });
}

std::expected<std::shared_ptr<runtime::agent_loop::GraphMemoryWriter>, std::string> GraphWriterCache::open(
    const std::filesystem::path& home, std::string agent_id, GraphMemoryWriteHook hook) {
  auto path = runtime::graph::db_path_in(home, agent_id);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.agent_id == agent_id && e.home == home; });
  if (it != entries_.end()) {
    if (auto id = file_identity(*path); id && id->first == it->dev && id->second == it->ino)
      return lend(*it, std::move(hook));
    entries_.erase(it);  // deleted or replaced: its successor is opened below
  }

  auto slot = std::make_shared<HookSlot>();
  // The writer calls whatever hook the turn holding it gave.
  auto forward = std::make_shared<const GraphMemoryWriteHook::element_type>(
      [weak = std::weak_ptr<HookSlot>(slot)](std::string agent, std::string kind,
                                             std::optional<runtime::agent_loop::GraphMemoryWriteProvenance> p) {
        auto held = weak.lock();
        if (!held) return;
        if (auto h = held->current(); h && *h) (*h)(std::move(agent), std::move(kind), std::move(p));
      });
  auto opened = runtime::graph::GraphMemoryWriter::open_with_notify(agent_id, std::move(forward), {.home = home});
  if (!opened) return std::unexpected(opened.error());
  auto id = file_identity(*path);
  if (!id) return std::shared_ptr<runtime::agent_loop::GraphMemoryWriter>(std::move(*opened));  // not kept

  if (entries_.size() >= capacity_ && !entries_.empty())
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) { return a.last_used < b.last_used; }));
  Entry& e = entries_.emplace_back();
  e.home = home;
  e.agent_id = std::move(agent_id);
  e.dev = id->first;
  e.ino = id->second;
  e.writer = std::move(*opened);
  e.slot = std::move(slot);
  return lend(e, std::move(hook));
}

void GraphWriterCache::forget(std::string_view agent_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.agent_id == agent_id; });
}

std::shared_ptr<GraphWriterCache> make_graph_writer_cache() { return std::make_shared<GraphWriterCache>(); }

std::size_t GraphWriterCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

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
