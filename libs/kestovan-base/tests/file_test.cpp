#include "kestovan/base/file.hpp"

#include <gtest/gtest.h>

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

TEST(TempHomeFixture, PointsDataHomeAtTempDir) {
  std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    kestovan::test::TempHome home;
    EXPECT_EQ(std::string(std::getenv("KESTOVAN_HOME")), home.data_home().string());
    EXPECT_EQ(std::string(std::getenv("HOME")), home.home().string());
  }
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), before);
}
