#include "kestovan/base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "kestovan/base/posix.hpp"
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

// Relative to an open folder: the folder is used even after it was renamed, the mode of the
// replaced file stays, a link at the name is replaced rather than followed, and side-by-side
// writers never share a temporary file.
TEST(AtomicWrite, RelativeToAnOpenFolder) {
  kestovan::test::TempDir dir;
  const auto folder = dir / "work";
  std::filesystem::create_directories(folder);
  base::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::filesystem::rename(folder, dir / "moved");
  ASSERT_TRUE(base::write_file_atomic(fd.get(), "new.txt", "one"));
  EXPECT_EQ(*base::read_file(dir / "moved" / "new.txt"), "one");

  ::chmod((dir / "moved" / "new.txt").c_str(), 0751);
  ASSERT_TRUE(base::write_file_atomic(fd.get(), "new.txt", "two"));
  EXPECT_EQ(*base::read_file(dir / "moved" / "new.txt"), "two");
  EXPECT_EQ(std::filesystem::status(dir / "moved" / "new.txt").permissions(), std::filesystem::perms(0751));

  ASSERT_TRUE(base::write_file_atomic(dir / "outside.txt", "keep"));
  std::filesystem::create_symlink(dir / "outside.txt", dir / "moved" / "link.txt");
  ASSERT_TRUE(base::write_file_atomic(fd.get(), "link.txt", "replaced"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "moved" / "link.txt"));
  EXPECT_EQ(*base::read_file(dir / "outside.txt"), "keep");

  std::filesystem::create_directory(dir / "moved" / "sub");
  auto onto_dir = base::write_file_atomic(fd.get(), "sub", "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().value(), EISDIR);
  for (std::string_view bad : {"", "..", "a/b"}) EXPECT_FALSE(base::write_file_atomic(fd.get(), bad, "x")) << bad;

  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(base::write_file_atomic(fd.get(), "shared.txt", std::string(1000, static_cast<char>('a' + t))));
    });
  for (auto& w : writers) w.join();
  const std::string last = *base::read_file(dir / "moved" / "shared.txt");
  EXPECT_EQ(last, std::string(1000, last[0]));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "moved")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.txt", "new.txt", "shared.txt", "sub"}));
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
