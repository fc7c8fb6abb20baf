#include "kestovan/base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

namespace {

// Sets the process umask for one test and puts the old one back.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskFor() { ::umask(old_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t old_;
};

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

}  // namespace

// A rewrite keeps a file's stricter mode (a private config.toml stays private whatever the
// umask), narrows to the umask, never widens; a stale temporary file lends it no mode.
TEST(AtomicWrite, RewriteNeverWidensTheMode) {
  struct Case {
    int existing;  // -1: no file yet
    mode_t umask;
    unsigned expected;
  };
  for (const Case c : {Case{0600, 022, 0600}, Case{0640, 077, 0600}, Case{0755, 022, 0755}, Case{0444, 022, 0444},
                       Case{-1, 022, 0644}, Case{-1, 077, 0600}}) {
    kestovan::test::TempDir dir;
    const auto target = dir / "config.toml";
    UmaskFor mask(c.umask);
    if (c.existing >= 0) {
      std::ofstream(target) << "old";
      ::chmod(target.c_str(), static_cast<mode_t>(c.existing));
    }
    ASSERT_TRUE(base::write_file_atomic(target, "new"));
    EXPECT_EQ(*base::read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.expected) << std::oct << c.existing << " umask " << c.umask;
  }

  kestovan::test::TempDir dir;
  const auto target = dir / "agent.toml";
  UmaskFor mask(077);
  std::ofstream(base::tmp_sibling(target)) << "half a manif";
  ::chmod(base::tmp_sibling(target).c_str(), 0666);
  ASSERT_TRUE(base::write_file_atomic(target, "name = \"a\"\n"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(*base::read_file(target), "name = \"a\"\n");
}

// Writers of one file side by side (the icon every desktop process drops in the shared temp
// folder, two tasks saving one agent's file) each succeed, and the file is always one
// writer's whole content: none writes into, renames or removes another's temporary copy.
TEST(AtomicWrite, SideBySideWritersOfOneFileEachPutAWholeFile) {
  kestovan::test::TempDir dir;
  const auto target = dir / "icon.png";
  constexpr int kWriters = 4;
  std::vector<std::string> texts;
  for (int w = 0; w < kWriters; ++w) texts.emplace_back(std::string(256 * 1024, static_cast<char>('a' + w)));
  std::atomic<int> failed{0}, torn{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (!base::write_file_atomic(target, texts[static_cast<std::size_t>(w)])) ++failed;
        auto seen = base::read_file(target);
        if (!seen || std::find(texts.begin(), texts.end(), *seen) == texts.end()) ++torn;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"icon.png"});
}

// Create-new: the file appears whole, nothing that stands at the name is changed or followed,
// and no temporary file is left either way.
TEST(AtomicCreate, CreatesWholeOrRefuses) {
  kestovan::test::TempDir dir;
  UmaskFor mask(022);
  const std::string text(200 * 1024, 's');
  ASSERT_TRUE(base::create_file_atomic(dir / "SOUL.md", text));
  EXPECT_EQ(*base::read_file(dir / "SOUL.md"), text);
  EXPECT_EQ(mode_of(dir / "SOUL.md"), 0644u);

  auto again = base::create_file_atomic(dir / "SOUL.md", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().value(), EEXIST);
  EXPECT_EQ(*base::read_file(dir / "SOUL.md"), text);

  std::filesystem::create_symlink(dir / "elsewhere.md", dir / "USER.md");
  EXPECT_FALSE(base::create_file_atomic(dir / "USER.md", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.md"));
  EXPECT_FALSE(base::create_file_atomic(dir / "missing" / "TOOLS.md", "x"));

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SOUL.md", "USER.md"}));
}

TEST(TemporarySiblings, OnlyTheWritersOwnAreRecognisedAndRemoved) {
  struct Case {
    std::string_view file;
    bool ours;
  };
  for (const Case c :
       {Case{"agent.toml.tmp", true}, Case{"agent.toml.0123456789abcdef.tmp", true}, Case{"agent.toml", false},
        Case{"agent.toml.bak.tmp", false}, Case{"agent.toml.0123456789ABCDEF.tmp", false},
        Case{"agent.toml.0123.tmp", false}, Case{"xagent.toml.tmp", false}, Case{"agent.tomltmp", false}})
    EXPECT_EQ(base::is_temporary_sibling(c.file, "agent.toml"), c.ours) << c.file;

  kestovan::test::TempDir dir;
  for (const char* name : {"agent.toml", "agent.toml.tmp", "agent.toml.00000000000000ff.tmp", "notes.tmp",
                           "SOUL.md.tmp", "agent.toml.bak.tmp"})
    std::ofstream(dir / name) << "x";
  std::filesystem::create_directory(dir / "AGENT.json.tmp");
  constexpr std::array<std::string_view, 3> kNames = {"agent.toml", "SOUL.md", "AGENT.json"};
  EXPECT_EQ(base::remove_temporary_siblings(dir.path(), kNames), 3u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"AGENT.json.tmp", "agent.toml", "agent.toml.bak.tmp", "notes.tmp"}));
  EXPECT_EQ(base::remove_temporary_siblings(dir / "missing", kNames), 0u);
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
