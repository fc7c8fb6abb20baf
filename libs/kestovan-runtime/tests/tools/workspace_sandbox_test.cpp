#include "kestovan/runtime/tools/workspace_sandbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// data home/
//   secrets.env config.toml (includes extra.toml) extra.toml data/duskwell.db-wal notes/readme.md
//   workspaces/a/  a.txt sub/b.txt link_out -> outside  link_in -> sub  dangling -> nowhere
//   plix-library/examples/a.plix
// outside/secret.txt
class WorkspaceSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = temp.data_home();
    ws = home / "workspaces" / "a";
    lib = home / "plix-library";
    outside = temp.home().parent_path() / "outside";
    write(ws / "a.txt");
    write(ws / "sub" / "b.txt");
    write(outside / "secret.txt");
    write(lib / "examples" / "a.plix");
    write(home / "secrets.env", "KEY=1");
    write(home / "config.toml", "include = [\"extra.toml\"]\n");
    write(home / "extra.toml");
    write(home / "data" / "duskwell.db-wal");
    write(home / "notes" / "readme.md");
    fs::create_directory_symlink(outside, ws / "link_out");
    fs::create_directory_symlink(ws / "sub", ws / "link_in");
    fs::create_symlink(temp.home() / "nowhere", ws / "dangling");
  }

  fs::path canon(const fs::path& p) { return fs::weakly_canonical(p); }

  test::TempHome temp;
  fs::path home, ws, lib, outside;
};

struct SandboxCase {
  std::string path;
  std::optional<fs::path> ok;  // else the error
  std::string error = {};
};

template <class Resolve>
void check_cases(const std::vector<SandboxCase>& cases, Resolve resolve) {
  for (const auto& c : cases) {
    auto r = resolve(c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, fs::weakly_canonical(*c.ok)) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
}

std::string guidance(std::string_view path) {
  return "Access denied: path '" + std::string(path) +
         "' resolves outside workspace. To read synced PLIX programs, use paths starting with `plix-library/` (e.g. "
         "`plix-library/examples/...`) or an absolute path under that directory.";
}

TEST_F(WorkspaceSandboxTest, WriteSideCases) {
  const std::vector<SandboxCase> cases = {
      {"a.txt", ws / "a.txt"},
      {"", ws},
      {".", ws},
      {"./", ws},
      {"sub/./b.txt", ws / "sub" / "b.txt"},
      {"notes/a..b.txt", ws / "notes" / "a..b.txt"},
      {"new/dir/file.txt", ws / "new" / "dir" / "file.txt"},
      {(ws / "sub" / "b.txt").string(), ws / "sub" / "b.txt"},
      {"link_in/b.txt", ws / "sub" / "b.txt"},
      {"sub/../a.txt", std::nullopt, "Path traversal denied: '..' components are forbidden"},
      {"/etc/hosts", std::nullopt, guidance("/etc/hosts")},
      {(outside / "secret.txt").string(), std::nullopt, guidance((outside / "secret.txt").string())},
      {"link_out", std::nullopt, guidance("link_out")},
      {"link_out/secret.txt", std::nullopt, guidance("link_out/secret.txt")},
      {"link_out/new.txt", std::nullopt, guidance("link_out/new.txt")},
      {"dangling", std::nullopt, "Failed to resolve path: No such file or directory (os error 2)"},
      {"dangling/x", std::nullopt, "Failed to resolve parent directory: No such file or directory (os error 2)"},
      {std::string("a\0b", 3), std::nullopt, "Invalid path: contains a NUL byte"},
  };
  check_cases(cases, [&](const std::string& p) { return resolve_sandbox_path(p, ws); });
  EXPECT_FALSE(fs::exists(ws / "new"));
  auto missing_root = resolve_sandbox_path("a.txt", ws / "nope");
  ASSERT_FALSE(missing_root);
  EXPECT_EQ(missing_root.error(), "Failed to resolve sandbox root: No such file or directory (os error 2)");
  // The root itself, named through a link, is the folder the link leads to; a missing one is no root.
  for (const char* self : {"", ".", "./"}) {
    auto linked = resolve_sandbox_path(self, ws / "link_in");
    ASSERT_TRUE(linked) << self << ": " << linked.error();
    EXPECT_EQ(*linked, fs::canonical(ws / "sub")) << self;
    auto gone = resolve_sandbox_path(self, ws / "nope");
    ASSERT_FALSE(gone) << self;
    EXPECT_EQ(gone.error(), "Failed to resolve sandbox root: No such file or directory (os error 2)");
  }
}

TEST_F(WorkspaceSandboxTest, ReadSideCases) {
  const std::optional<fs::path> library = lib;
  const std::vector<SandboxCase> cases = {
      {"  plix-library/examples/a.plix \t", lib / "examples" / "a.plix"},
      {"plix-library", lib},
      {"plix-library//examples", lib / "examples"},
      {"plix-library/../secrets.env", std::nullopt, "Path traversal denied: '..' not allowed in plix-library paths"},
      {"plix-library2/x", ws / "plix-library2" / "x"},
      {(lib / "examples" / "a.plix").string(), lib / "examples" / "a.plix"},
      {(home / "notes" / "readme.md").string(), home / "notes" / "readme.md"},
      {"   ", ws},
      // The data home's secrets and stores are not admitted by the data-home rule.
      {(home / "secrets.env").string(), std::nullopt, guidance((home / "secrets.env").string())},
      {(home / "config.toml").string(), std::nullopt, guidance((home / "config.toml").string())},
      {(home / "extra.toml").string(), std::nullopt, guidance((home / "extra.toml").string())},
      {(home / "data" / "duskwell.db-wal").string(), std::nullopt,
       guidance((home / "data" / "duskwell.db-wal").string())},
      {(home / ".env").string(), std::nullopt, guidance((home / ".env").string())},
      {(outside / "secret.txt").string(), std::nullopt, guidance((outside / "secret.txt").string())},
      {(home / "notes" / ".." / "secrets.env").string(), std::nullopt,
       "Path traversal denied: '..' components are forbidden"},
  };
  check_cases(cases, [&](const std::string& p) { return resolve_sandbox_path_read(p, ws, library); });
  // A file of the workspace is the agent's own, also when the workspace lies in the data home.
  write(ws / "app.db");
  EXPECT_TRUE(resolve_sandbox_path_read((ws / "app.db").string(), ws, library));
  // Without a library the prefix is an ordinary workspace path.
  EXPECT_EQ(*resolve_sandbox_path_read("plix-library/x", ws, std::nullopt), canon(ws / "plix-library" / "x"));
  auto gone = resolve_sandbox_path_read("plix-library/x", ws, home / "no-library");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "PLIX library directory not available: " + (home / "no-library").string() +
                              ". Sync or bootstrap the library (see Kestovan PLIX docs).");
}

TEST_F(WorkspaceSandboxTest, DataHomeRuleFollowsTheVariablesOnly) {
  test::EnvGuard missing("KESTOVAN_HOME", (home / "missing").string());
  test::EnvGuard other("DUSKWELL_HOME", home.string());
  auto r = resolve_sandbox_path_read((home / "notes" / "readme.md").string(), ws, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), guidance((home / "notes" / "readme.md").string()));
}

TEST_F(WorkspaceSandboxTest, OpenConfinedRefusesWhatLeavesTheRoot) {
  auto a = confine_sandbox_path("a.txt", ws);
  ASSERT_TRUE(a);
  auto fd = open_confined(*a, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message();
  char c = 0;
  EXPECT_EQ(::read(fd->get(), &c, 1), 1);

  // Checked while sub was a folder; swapped for a link out before the open.
  auto b = confine_sandbox_path("sub/b.txt", ws);
  ASSERT_TRUE(b);
  fs::rename(ws / "sub", ws / "sub-old");
  fs::create_directory_symlink(outside, ws / "sub");
  write(outside / "b.txt", "outside");
  auto swapped = open_confined(*b, O_RDONLY);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(is_confinement_escape(swapped.error())) << swapped.error().message();

  // Creating with the missing folders made beneath the root; not through a link out.
  auto fresh = confine_sandbox_path("made/deep/new.txt", ws);
  ASSERT_TRUE(fresh);
  auto created = open_confined(*fresh, O_WRONLY | O_CREAT | O_EXCL, 0644, true);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(fs::is_regular_file(ws / "made" / "deep" / "new.txt"));
  ConfinedPath through_link{fs::canonical(ws), "sub/made/x.txt"};
  auto escaped = open_confined(through_link, O_WRONLY | O_CREAT, 0644, true);
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(is_confinement_escape(escaped.error()));
  EXPECT_FALSE(fs::exists(outside / "made"));

  // The root itself: opened for reading, or refused with the system's error.
  auto root = confine_sandbox_path("", ws);
  ASSERT_TRUE(root);
  auto listed = open_confined(*root, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(listed) << listed.error().message();
  struct stat st{};
  ASSERT_EQ(::fstat(listed->get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(open_confined(ConfinedPath{ws / "a.txt", {}}, O_RDONLY).error().value(), ENOTDIR);
  EXPECT_EQ(open_confined(ConfinedPath{ws / "missing", {}}, O_RDONLY).error().value(), ENOENT);
}

// The root however it is spelt is the root itself; anything else is judged beneath it.
TEST_F(WorkspaceSandboxTest, TheRootItselfInAnySpelling) {
  const std::string w = ws.string();
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {ws / ".", ws}, {w + "/", ws}, {w + "//./", w + "/"}, {ws, w + "/."}};
  for (const auto& [candidate, root] : cases) {
    auto r = confine_within_root(candidate, root);
    ASSERT_TRUE(r) << candidate << " " << r.error();
    EXPECT_EQ(r->root, fs::canonical(ws)) << candidate;
    EXPECT_TRUE(r->relative.empty()) << candidate;
  }
  auto sub = confine_within_root(ws / "." / "sub", w + "/");
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(sub->relative, "sub");
  EXPECT_FALSE(confine_within_root(ws.parent_path(), ws));
}

// The resolved root is kept between calls; each check still sees the folder the root names now.
TEST_F(WorkspaceSandboxTest, KeptRootFollowsTheFolderTheRootNamesNow) {
  const fs::path base = temp.home().parent_path() / "roots";
  write(base / "one" / "only-one.txt");
  write(base / "two" / "only-two.txt");
  const fs::path link = base / "ws";
  fs::create_directory_symlink(base / "one", link);
  std::error_code ec;
  EXPECT_EQ(canonical_dir(link, ec), fs::canonical(base / "one"));
  auto first = confine_sandbox_path("only-one.txt", link);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->root, fs::canonical(base / "one"));

  // The link now leads elsewhere: the new folder is the root, the old one is outside it.
  fs::remove(link);
  fs::create_directory_symlink(base / "two", link);
  EXPECT_EQ(canonical_dir(link, ec), fs::canonical(base / "two"));
  auto listed = confine_sandbox_path("", link);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->root, fs::canonical(base / "two"));
  auto second = confine_sandbox_path("only-two.txt", link);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->full(), fs::canonical(base / "two" / "only-two.txt"));
  EXPECT_FALSE(confine_within_root(base / "one" / "only-one.txt", link));

  // The root's folder moved and its old name made a link to the new place: the same folder,
  // now judged under its new canonical path, as a fresh resolution would.
  const fs::path real = base / "real";
  write(real / "ws" / "f.txt");
  const fs::path named = real / "ws";
  auto before = confine_within_root(named / "f.txt", named);
  ASSERT_TRUE(before) << before.error();
  fs::rename(real, base / "moved");
  fs::create_directory_symlink(base / "moved", real);
  auto after = confine_within_root(named / "f.txt", named);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->root, fs::canonical(base / "moved" / "ws"));
  EXPECT_EQ(after->relative, "f.txt");

  // A link out of a kept root is still refused.
  fs::create_directory_symlink(outside, named / "out");
  auto escaped = confine_within_root(named / "out" / "secret.txt", named);
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().find("escapes allowed root"), std::string::npos) << escaped.error();
}

}  // namespace
}  // namespace kestovan::runtime::tools
