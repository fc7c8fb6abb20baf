#include "kestovan/runtime/tools/workspace_context.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

TEST(WorkspaceContext, ProjectMarkers) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    ProjectType expected;
  };
  const std::vector<Case> cases = {
      {{"Cargo.toml", "package.json"}, {}, ProjectType::Rust},
      {{"package.json", "requirements.txt"}, {}, ProjectType::Node},
      {{"requirements.txt"}, {}, ProjectType::Python},
      {{"setup.py"}, {}, ProjectType::Python},
      {{}, {"go.mod"}, ProjectType::Go},
      {{"build.gradle"}, {}, ProjectType::Java},
      {{"App.csproj"}, {}, ProjectType::DotNet},
      {{"all.sln"}, {}, ProjectType::DotNet},
      {{"App.CSPROJ"}, {}, ProjectType::Unknown},
      {{".sln"}, {}, ProjectType::Unknown},
      {{"src/App.csproj"}, {}, ProjectType::Unknown},
      {{"README.md"}, {}, ProjectType::Unknown},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& f : c.files) put_file(dir / f);
    for (const auto& d : c.folders) fs::create_directories(dir / d);
    EXPECT_EQ(WorkspaceContext::detect(dir.path()).project_type, c.expected)
        << c.files.size() << " " << c.folders.size();
  }
  EXPECT_EQ(project_type_display_name(ProjectType::Node), "Node.js");
  EXPECT_EQ(project_type_display_name(ProjectType::DotNet), ".NET");
}

TEST(WorkspaceContext, SectionWithPreviewsInFixedOrder) {
  test::TempDir dir;
  const fs::path root = dir / "shop";
  put_file(root / "package.json", "{}");
  fs::create_directories(root / ".git");
  put_file(root / "TOOLS.md", "tools");
  put_file(root / "AGENTS.md", "nine byte");
  put_file(root / "SOUL.md", std::string(200, 's'));
  put_file(root / "IDENTITY.md", std::string(199, 'i') + "\xC3\xA9" + "tail");  // the cut would split the é
  put_file(root / "HEARTBEAT.md", "");
  auto ctx = WorkspaceContext::detect(root.string() + "/");
  EXPECT_TRUE(ctx.has_git);
  EXPECT_EQ(ctx.build_context_section(),
            "## Workspace Context\n- Project: shop (Node.js)\n- Git repository: yes\n"
            "### AGENTS.md\nnine byte\n"
            "### SOUL.md\n" +
                std::string(200, 's') +
                "\n"
                "### TOOLS.md\ntools\n"
                "### IDENTITY.md\n" +
                std::string(199, 'i') +
                "...\n"
                "### HEARTBEAT.md\n");
  test::TempDir bare;
  EXPECT_EQ(WorkspaceContext::detect(bare.path()).build_context_section().find('\n'),
            std::string("## Workspace Context").size());
  EXPECT_TRUE(WorkspaceContext::detect("/").build_context_section().ends_with("- Project: workspace (Unknown)"));
}

TEST(WorkspaceContext, FilesOverTheCapNotUtf8OrLinkedOutAreAbsent) {
  test::TempDir dir;
  const fs::path root = dir / "ws";
  put_file(root / "AGENTS.md", std::string(kContextFileMaxBytes, 'a'));
  put_file(root / "SOUL.md", std::string(kContextFileMaxBytes + 1, 's'));
  put_file(root / "TOOLS.md", "\xff\xfe");
  put_file(dir / "secret.md", "outside the workspace");
  fs::create_symlink(dir / "secret.md", root / "IDENTITY.md");
  put_file(root / "docs" / "hb.md", "linked inside");
  fs::create_symlink("docs/hb.md", root / "HEARTBEAT.md");
  test::LogCapture log("runtime");
  auto ctx = WorkspaceContext::detect(root);
  std::vector<std::string> loaded;
  for (const auto& [name, file] : ctx.context_files) loaded.push_back(name);
  EXPECT_EQ(loaded, (std::vector<std::string>{"AGENTS.md", "HEARTBEAT.md"}));
  EXPECT_NE(log.text().find("Skipping oversized context file path=" + (root / "SOUL.md").string() + " size=32769"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("Loaded workspace context file file=AGENTS.md"), std::string::npos);
  EXPECT_EQ(ctx.context_files.at("AGENTS.md").body.size(), kContextFileMaxBytes);
  EXPECT_EQ(ctx.build_context_section().find("outside"), std::string::npos);
}

// The workspace reached through a link, a folder named like a context file, and the root
// resolved by the caller: the files read are those beneath the real folder, as detect(root)
// finds them, and a root that could not be resolved leaves every file absent.
TEST(WorkspaceContext, LinkedRootFolderNamedLikeAFileAndCallerResolvedRoot) {
  test::TempDir dir;
  const fs::path real = dir / "real";
  put_file(real / "AGENTS.md", "agents");
  put_file(real / "TOOLS.md", "tools");
  fs::create_directories(real / "SOUL.md");
  fs::create_directory_symlink(real, dir / "link");
  const fs::path root = dir / "link";
  const auto names = [](const WorkspaceContext& ctx) {
    std::vector<std::string> out;
    for (const auto& [name, file] : ctx.context_files) out.push_back(name + "=" + file.body);
    return out;
  };
  const std::vector<std::string> expected{"AGENTS.md=agents", "TOOLS.md=tools"};
  EXPECT_EQ(names(WorkspaceContext::detect(root)), expected);
  EXPECT_EQ(names(WorkspaceContext::detect(root, fs::canonical(root))), expected);
  EXPECT_TRUE(WorkspaceContext::detect(root, fs::path()).context_files.empty());
}

TEST(WorkspaceContext, FilesChangedAfterDetectionAreRefreshedOrDropped) {
  test::TempDir dir;
  put_file(dir / "AGENTS.md", "first");
  put_file(dir / "SOUL.md", "soul");
  auto ctx = WorkspaceContext::detect(dir.path());
  ASSERT_NE(ctx.get_file("AGENTS.md"), nullptr);
  EXPECT_EQ(*ctx.get_file("AGENTS.md"), "first");
  fs::remove(dir / "SOUL.md");
  const auto old_time = fs::last_write_time(dir / "AGENTS.md");
  put_file(dir / "AGENTS.md", "second");
  fs::last_write_time(dir / "AGENTS.md", old_time + std::chrono::seconds(1));
  // The section of what was read stays as read; building it looks at the disk again.
  EXPECT_NE(ctx.context_section().find("### AGENTS.md\nfirst"), std::string::npos);
  EXPECT_NE(ctx.context_section().find("### SOUL.md\nsoul"), std::string::npos);
  const std::string section = ctx.build_context_section();
  EXPECT_EQ(ctx.context_section(), section);
  EXPECT_NE(section.find("### AGENTS.md\nsecond"), std::string::npos) << section;
  EXPECT_EQ(section.find("SOUL"), std::string::npos);
  EXPECT_FALSE(ctx.context_files.contains("SOUL.md"));
  EXPECT_EQ(ctx.get_file("TOOLS.md"), nullptr);
}

// The project's kind is kept while the folder's entries stay as they were; an entry added,
// renamed or removed, or a linked marker's target appearing, reaches the next detection.
TEST(WorkspaceContext, KeptFolderScanFollowsItsEntries) {
  test::TempDir dir;
  const fs::path root = dir / "ws";
  put_file(root / "notes.txt");
  // An answer is kept only once the folder's change time is a few clock ticks old, and a
  // program cannot set that time back: waiting it out is the only way to reach the kept path.
  auto age = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  auto type = [&] { return WorkspaceContext::detect(root).project_type; };
  age();
  EXPECT_EQ(type(), ProjectType::Unknown);
  EXPECT_EQ(type(), ProjectType::Unknown);
  put_file(root / "App.csproj");
  EXPECT_EQ(type(), ProjectType::DotNet);
  age();
  EXPECT_EQ(type(), ProjectType::DotNet);
  fs::rename(root / "App.csproj", root / "App.txt");
  EXPECT_EQ(type(), ProjectType::Unknown);
  age();
  EXPECT_EQ(type(), ProjectType::Unknown);
  put_file(root / "all.sln");
  EXPECT_EQ(type(), ProjectType::DotNet);
  fs::remove(root / "all.sln");
  EXPECT_EQ(type(), ProjectType::Unknown);

  // A marker that is a link counts by its target, which can appear without the folder changing.
  fs::create_symlink(dir / "later.toml", root / "Cargo.toml");
  age();
  EXPECT_EQ(type(), ProjectType::Unknown);
  put_file(dir / "later.toml");
  EXPECT_EQ(type(), ProjectType::Rust);
  fs::create_directories(root / ".git");
  age();
  EXPECT_TRUE(WorkspaceContext::detect(root).has_git);
  EXPECT_TRUE(WorkspaceContext::detect(root).has_git);
}

// A text read before is answered from memory only while its file is the same plain file,
// unchanged and settled; an edit, a replacement, a link swapped in or a removal reaches the next
// detection.
TEST(WorkspaceContext, KeptContextFilesFollowTheirFiles) {
  test::TempDir dir;
  const fs::path root = dir / "ws";
  const fs::path agents = root / "AGENTS.md";
  // Written with an old modification time, then left until the change time is a few clock
  // ticks old (only then is a text kept, and no program can set that time back), so each read
  // after a change is checked against a kept text.
  auto put_old = [](const fs::path& p, const std::string& text) {
    put_file(p, text);
    const timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  auto agents_text = [&] {
    auto ctx = WorkspaceContext::detect(root, fs::canonical(root));
    auto it = ctx.context_files.find("AGENTS.md");
    return it == ctx.context_files.end() ? std::string("<absent>") : it->second.body;
  };
  put_old(agents, "first");
  EXPECT_EQ(agents_text(), "first");
  EXPECT_EQ(agents_text(), "first");

  put_old(agents, "second, longer");  // edited in place, same old mtime
  EXPECT_EQ(agents_text(), "second, longer");
  put_old(root / "AGENTS.md.new", "third and same");  // same size and mtime, renamed over it
  fs::rename(root / "AGENTS.md.new", agents);
  EXPECT_EQ(agents_text(), "third and same");

  put_old(dir / "outside.md", "outside");
  fs::remove(agents);
  fs::create_symlink(dir / "outside.md", agents);
  EXPECT_EQ(agents_text(), "<absent>");
  fs::remove(agents);
  EXPECT_EQ(agents_text(), "<absent>");

  // Written just now: two writes of one size within the clock's tick look alike, so nothing
  // fresh is kept; nor is a file whose modification time was set back just after its write.
  put_file(agents, "fresh one");
  EXPECT_EQ(agents_text(), "fresh one");
  put_file(agents, "fresh two");
  EXPECT_EQ(agents_text(), "fresh two");
  for (const char* text : {"copied one", "copied two"}) {
    put_file(agents, text);
    const timespec times[2] = {{1'600'000'000, 5}, {1'600'000'000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, agents.c_str(), times, 0), 0);
    EXPECT_EQ(agents_text(), text);
  }
}

}  // namespace
}  // namespace kestovan::runtime::tools
