#include "kestovan/base/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::base {
namespace {

// Random ids drawn on several threads at once, more than one block of random bytes each: no
// two alike, every one a well-formed v4.
TEST(UuidV4, IdsFromSeveralThreadsAreDistinctAndWellFormed) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<Uuid>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[static_cast<std::size_t>(t)].push_back(Uuid::v4());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& ids : drawn)
    for (const auto& id : ids) {
      const std::string text = id.to_string();
      EXPECT_EQ(id.version(), 4) << text;
      EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b') << text;
      seen.insert(text);
    }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// A forked child must not hand out the ids its parent is about to.
TEST(UuidV4, ForkedChildDoesNotRepeatItsParentsNextId) {
  (void)Uuid::v4();  // the parent's thread now holds random bytes for its next ids
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string text = Uuid::v4().to_string();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(36, '\0');
  std::size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = ::read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, from_child.size());
  const std::string parents_next = Uuid::v4().to_string();
  EXPECT_NE(from_child, parents_next);
}

}  // namespace
}  // namespace kestovan::base
