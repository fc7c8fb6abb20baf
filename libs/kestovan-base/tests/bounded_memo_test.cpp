#include "kestovan/base/bounded_memo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::base {
namespace {

// The keys of `keys` the memo still holds.
std::vector<std::string> held(BoundedMemo<int>& memo, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (memo.find(k)) out.push_back(k);
  }
  return out;
}

TEST(BoundedMemo, StartsOverWhenAKeepWouldPassABound) {
  struct Case {
    const char* what;
    MemoLimits limits;
    std::vector<std::pair<std::string, std::size_t>> keeps;  // key, value bytes
    std::vector<std::string> held;
  };
  const std::vector<Case> cases = {
      {"entries: the fourth keep starts over", {.max_entries = 3}, {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}, {"d"}},
      {"entries: up to the bound all stay", {.max_entries = 3}, {{"a", 0}, {"b", 0}, {"c", 0}}, {"a", "b", "c"}},
      {"bytes: exactly at the bound all stay",
       {.max_entries = 10, .max_bytes = 6},
       {{"aa", 0}, {"bb", 0}, {"cc", 0}},
       {"aa", "bb", "cc"}},
      {"bytes: one past the bound starts over",
       {.max_entries = 10, .max_bytes = 6},
       {{"aa", 0}, {"bb", 0}, {"ccc", 0}},
       {"ccc"}},
      {"bytes count the value's weight beside the key",
       {.max_entries = 10, .max_bytes = 10},
       {{"a", 4}, {"b", 4}, {"c", 4}},
       {"c"}},
      {"a key over the largest kept size is passed over, the rest stay",
       {.max_entries = 10, .max_key_bytes = 3},
       {{"abc", 0}, {"abcd", 0}, {"x", 0}},
       {"abc", "x"}},
      {"keeping a held key again replaces it without counting it twice",
       {.max_entries = 2, .max_bytes = 2},
       {{"a", 0}, {"b", 0}, {"a", 0}, {"a", 0}},
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoundedMemo<int> memo(c.limits);
    std::vector<std::string> keys;
    int n = 0;
    for (const auto& [key, weight] : c.keeps) {
      memo.keep(key, ++n, weight);
      keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(held(memo, keys), c.held);
    EXPECT_EQ(memo.size(), c.held.size());
  }
}

TEST(BoundedMemo, KeepsTheLatestValueAndForgetsOnClear) {
  BoundedMemo<std::string> memo({.max_entries = 4, .max_bytes = 100});
  EXPECT_FALSE(memo.find("k"));
  memo.keep("k", std::string("first"), 5);
  memo.keep("k", std::string("second"), 6);
  EXPECT_EQ(memo.find("k"), "second");
  EXPECT_EQ(memo.bytes(), 1u + 6u);
  EXPECT_FALSE(memo.find("k2")) << "another text is another key";
  memo.clear();
  EXPECT_FALSE(memo.find("k"));
  EXPECT_EQ(memo.bytes(), 0u);
}

TEST(BoundedMemo, DroppingTheLeastRecentKeepsWhatWasUsedLast) {
  BoundedMemo<int> memo({.max_entries = 3, .max_bytes = 12}, WhenFull::DropLeastRecent);
  memo.keep("a", 1, 1);
  memo.keep("b", 2, 1);
  memo.keep("c", 3, 1);
  ASSERT_TRUE(memo.find("a"));  // "b" is now the least recently used
  memo.keep("d", 4, 1);
  EXPECT_EQ(held(memo, {"a", "b", "c", "d"}), (std::vector<std::string>{"a", "c", "d"}));
  // Over the bytes bound the least recently used go until it holds: a, c and d weigh 2 each
  // (the look above used them in that order), e weighs 10.
  memo.keep("e", 5, 9);
  EXPECT_EQ(held(memo, {"a", "c", "d", "e"}), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(memo.bytes(), 2u + 10u);
  // An entry heavier than the whole bound is still kept, alone.
  memo.keep("f", 6, 50);
  EXPECT_EQ(held(memo, {"d", "e", "f"}), (std::vector<std::string>{"f"}));
  memo.keep("g", 7, 1);
  EXPECT_EQ(held(memo, {"f", "g"}), (std::vector<std::string>{"g"}));
}

// Threads that share a memo each find only what was kept under that very key, and the bounds
// hold once they are done.
TEST(BoundedMemo, SharedBetweenThreadsKeepsKeysAndValuesTogether) {
  for (auto when_full : {WhenFull::StartOver, WhenFull::DropLeastRecent}) {
    BoundedMemo<std::string> memo({.max_entries = 16, .max_bytes = 600, .max_key_bytes = 40}, when_full);
    std::vector<std::thread> threads;
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&memo, &wrong, t] {
        for (int i = 0; i < 4000; ++i) {
          // Some keys are over the largest kept size.
          const std::string key =
              "text " + std::to_string((i * 7 + t) % 50) + std::string(static_cast<std::size_t>(i % 45), 'x');
          if (auto hit = memo.find(key)) {
            if (*hit != "value of " + key) ++wrong[static_cast<std::size_t>(t)];
          } else {
            memo.keep(key, "value of " + key, 9 + key.size());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(6, 0));
    EXPECT_LE(memo.size(), 16u);
    EXPECT_LE(memo.bytes(), 600u);
  }
}

}  // namespace
}  // namespace kestovan::base
