#include "kestovan/base/file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_dir.hpp"

namespace base = kestovan::base;

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTmp) {
  kestovan::test::TempDir dir;
  auto target = dir / "config.toml";
  ASSERT_TRUE(base::write_file_atomic(target, "old"));
  ASSERT_TRUE(base::write_file_atomic(target, "new content"));
  EXPECT_EQ(*base::read_file(target), "new content");
  EXPECT_FALSE(std::filesystem::exists(base::tmp_sibling(target)));
  auto bad = base::write_file_atomic(dir / "missing" / "x", "y");
  EXPECT_FALSE(bad);
  EXPECT_FALSE(base::read_file(dir / "nope"));
}

TEST(AtomicWrite, NewContentArrivesAsANewFileRenamedOverTheOld) {
  // Whoever holds the old file (an open reader, a hard link) keeps the old bytes whole, and
  // a reader by name sees the old or the new content, never a part or nothing: the new
  // content is a file of its own, renamed over the name, not copied into the old one.
  kestovan::test::TempDir dir;
  auto target = dir / "agent.toml";
  const std::string old_text(64 * 1024, 'o');
  const std::string new_text(96 * 1024, 'n');
  ASSERT_TRUE(base::write_file_atomic(target, old_text));
  std::ifstream held(target, std::ios::binary);
  std::filesystem::create_hard_link(target, dir / "old-link");

  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing) {
      auto seen = base::read_file(target);
      if (!seen || (*seen != old_text && *seen != new_text)) ++torn;
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(base::write_file_atomic(target, i % 2 ? old_text : new_text));
  writing = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0);

  std::string through_held((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(through_held, old_text);
  EXPECT_EQ(*base::read_file(dir / "old-link"), old_text);
  EXPECT_EQ(*base::read_file(target), old_text);  // the last of the fifty writes
  EXPECT_FALSE(std::filesystem::exists(base::tmp_sibling(target)));
}

TEST(TempHomeFixture, PointsDataHomeAtTempDir) {
  std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    kestovan::test::TempHome home;
    EXPECT_EQ(std::string(std::getenv("KESTOVAN_HOME")), home.data_home().string());
    EXPECT_EQ(std::string(std::getenv("HOME")), home.home().string());
  }
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), before);
}
