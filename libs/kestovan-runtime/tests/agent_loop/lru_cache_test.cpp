// The small least-recently-used map behind the loop support's process-wide caches.
#include "agent_loop/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::runtime::agent_loop {
namespace {

TEST(LruCache, EvictsTheLeastRecentlyUsedAndErasesByKey) {
  LruCache<std::string, int> cache(2);
  cache.put("a:1", 1);
  cache.put("b:1", 2);
  EXPECT_EQ(cache.get("a:1"), std::optional<int>(1));  // "a:1" is now the most recent
  cache.put("c:1", 3);
  EXPECT_FALSE(cache.get("b:1"));
  EXPECT_EQ(cache.size(), 2u);
  cache.put("a:1", 10);  // replaces in place
  EXPECT_EQ(cache.get("a:1"), std::optional<int>(10));
  cache.erase_if([](const std::string& k) { return k.starts_with("a:"); });
  EXPECT_FALSE(cache.get("a:1"));
  EXPECT_EQ(cache.get("c:1"), std::optional<int>(3));
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
