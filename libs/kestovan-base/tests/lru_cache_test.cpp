#include "kestovan/base/lru_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kestovan::base {
namespace {

TEST(LruCache, ForgetsTheLeastRecentlyUsedFirst) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  ASSERT_NE(cache.get("a"), nullptr);  // a is now the most recent
  cache.put("c", 3);
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), 1);
  EXPECT_EQ(*cache.get("c"), 3);
  EXPECT_EQ(cache.size(), 2u);

  cache.put("a", 10);  // replacing counts as a use and keeps the size
  cache.put("d", 4);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.contains("c"));
  EXPECT_EQ(*cache.get("a"), 10);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get("a"), nullptr);
}

TEST(LruCache, CapacityZeroHoldsOneAndMovedCachesKeepTheirEntries) {
  LruCache<int, std::shared_ptr<int>> cache(0);
  EXPECT_EQ(cache.capacity(), 1u);
  auto first = std::make_shared<int>(1);
  cache.put(1, first);
  cache.put(2, std::make_shared<int>(2));
  EXPECT_EQ(first.use_count(), 1);  // evicted: the cache let go of it
  LruCache<int, std::shared_ptr<int>> moved = std::move(cache);
  ASSERT_NE(moved.get(2), nullptr);
  EXPECT_EQ(**moved.get(2), 2);
  moved.put(3, std::make_shared<int>(3));
  EXPECT_FALSE(moved.contains(2));
}

TEST(LruCache, EraseIfDropsMatchingKeysOnly) {
  LruCache<std::string, int> cache(4);
  cache.put("a:1", 1);
  cache.put("b:1", 2);
  cache.put("a:2", 3);
  cache.erase_if([](const std::string& k) { return k.starts_with("a:"); });
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.contains("a:1"));
  EXPECT_FALSE(cache.contains("a:2"));
  ASSERT_NE(cache.get("b:1"), nullptr);
  cache.put("c:1", 4);  // the index still matches the order after erasing
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace kestovan::base
