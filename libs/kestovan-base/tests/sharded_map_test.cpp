#include "kestovan/base/sharded_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestovan::base {
namespace {

TEST(ShardedMap, AccessFormsAndWhatTheyReturn) {
  ShardedMap<std::string, int, 4> m;
  EXPECT_EQ(m.upsert("a", [](int& v) { return ++v; }), 1);  // created value-initialised
  EXPECT_EQ(m.upsert("a", [](int& v) { return ++v; }), 2);
  EXPECT_EQ(m.update("a", [](int& v) { return v * 10; }), std::optional<int>(20));
  EXPECT_EQ(m.update("b", [](int& v) { return v; }), std::nullopt);  // absent: not created
  EXPECT_TRUE(m.update("a", [](int& v) { v = 5; }));
  EXPECT_FALSE(m.read("b", [](const int&) {}));
  EXPECT_EQ(m.read("a", [](const int& v) { return v + 1; }), std::optional<int>(6));
  EXPECT_EQ(m.get("a"), 5);
  EXPECT_EQ(m.size(), 1u);

  m.insert_or_assign("b", 7);
  m.insert_or_assign("b", 8);
  EXPECT_EQ(m.get("b"), 8);
  EXPECT_FALSE(m.erase_if("b", [](int& v) { return v < 8; }));
  EXPECT_TRUE(m.erase_if("b", [](int& v) { return v == 8; }));
  EXPECT_FALSE(m.erase_if("b", [](int&) { return true; }));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_EQ(m.size(), 0u);
}

TEST(ShardedMap, ConcurrentWritersLoseNoUpdate) {
  ShardedMap<int, long> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) m.upsert(i % 37, [](long& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  long total = 0;
  m.for_each([&](const int&, const long& v) { total += v; });
  EXPECT_EQ(total, 8 * 2000);
  EXPECT_EQ(m.size(), 37u);
}

}  // namespace
}  // namespace kestovan::base
