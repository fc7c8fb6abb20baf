#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/turn_graph_memory.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using runtime::agent_loop::GraphMemoryWriteHook;
using runtime::agent_loop::GraphMemoryWriteProvenance;

// A hook that counts the notices it gets.
struct CountingHook {
  std::shared_ptr<int> count = std::make_shared<int>(0);
  GraphMemoryWriteHook hook() const {
    return std::make_shared<const GraphMemoryWriteHook::element_type>(
        [c = count](std::string, std::string, std::optional<GraphMemoryWriteProvenance>) { ++*c; });
  }
};

const runtime::graph::LockedGraph* graph_of(const std::shared_ptr<runtime::agent_loop::GraphMemoryWriter>& w) {
  auto real = std::dynamic_pointer_cast<runtime::graph::GraphMemoryWriter>(w);
  return real ? real->graph().get() : nullptr;
}

constexpr const char* kAgent = "6f1c2d3e-0000-4000-8000-000000000001";

TEST(GraphWriterCache, ATurnGetsTheOpenWriterBackWhileItsFileIsTheSame) {
  test::TempDir home;
  GraphWriterCache cache;
  auto first = cache.open(home.path(), kAgent, nullptr);
  ASSERT_TRUE(first) << first.error();
  const auto* graph = graph_of(*first);
  ASSERT_NE(graph, nullptr);
  first->reset();
  auto again = cache.open(home.path(), kAgent, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(graph_of(*again), graph);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(GraphWriterCache, ADeletedOrReplacedDatabaseIsOpenedAfresh) {
  test::TempDir home;
  GraphWriterCache cache;
  const fs::path db = *runtime::graph::db_path_in(home.path(), kAgent);
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    auto before = cache.open(home.path(), kAgent, nullptr);
    ASSERT_TRUE(before) << before.error();
    const auto* old_graph = graph_of(*before);
    // The old writer may hold the inode open; a new file at the path is another inode.
    const fs::path aside = db.string() + ".aside";
    fs::rename(db, aside);
    if (replace) fs::copy_file(aside, db);
    auto after = cache.open(home.path(), kAgent, nullptr);
    ASSERT_TRUE(after) << after.error();
    // The old graph is still held here, so a new one cannot have been given its address.
    EXPECT_NE(graph_of(*after), old_graph);
    before->reset();
    EXPECT_TRUE(fs::exists(db));
    fs::remove(aside);
  }
}

TEST(GraphWriterCache, NoticesGoToTheHookOfTheTurnHoldingTheWriter) {
  test::TempDir home;
  GraphWriterCache cache;
  CountingHook one, two;
  auto first = cache.open(home.path(), kAgent, one.hook());
  ASSERT_TRUE(first);
  (*first)->fire_write_hook("episode", std::nullopt);
  EXPECT_EQ(*one.count, 1);
  first->reset();

  auto second = cache.open(home.path(), kAgent, two.hook());
  ASSERT_TRUE(second);
  (*second)->fire_write_hook("episode", std::nullopt);
  EXPECT_EQ(*one.count, 1);
  EXPECT_EQ(*two.count, 1);
  // Once the turn lets go, its hook is not called again.
  auto* real = dynamic_cast<runtime::graph::GraphMemoryWriter*>(second->get());
  ASSERT_NE(real, nullptr);
  second->reset();
  real->notify("episode", std::nullopt);  // the cache still keeps the writer itself
  EXPECT_EQ(*two.count, 1);
}

TEST(GraphWriterCache, StaysWithinItsCapacityAndForgetsAKilledAgent) {
  test::TempDir home;
  GraphWriterCache cache(2);
  const char* agents[] = {"6f1c2d3e-0000-4000-8000-00000000000a", "6f1c2d3e-0000-4000-8000-00000000000b",
                          "6f1c2d3e-0000-4000-8000-00000000000c"};
  for (const char* a : agents) ASSERT_TRUE(cache.open(home.path(), a, nullptr));
  EXPECT_EQ(cache.size(), 2u);
  cache.forget(agents[2]);
  EXPECT_EQ(cache.size(), 1u);
  // An id that is not one path component is refused, as the plain opener refuses it.
  EXPECT_FALSE(cache.open(home.path(), "../escape", nullptr));
}

}  // namespace
}  // namespace kestovan::kernel
