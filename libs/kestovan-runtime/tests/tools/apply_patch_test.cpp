#include "kestovan/runtime/tools/apply_patch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::file_text;
using testing::put_file;
using testing::run_tool;
using testing::shown;

std::string patch_text_of(std::string_view body) { return "*** Begin Patch\n" + std::string(body) + "*** End Patch\n"; }

TEST(PatchParse, SyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no markers at all", "Missing '*** Begin Patch' marker"},
      {"*** Begin Patch now\n*** Add File: a\n+x\n*** End Patch", "Missing '*** Begin Patch' marker"},
      {"*** Begin Patch\n*** Add File: a\n+x\n", "Missing '*** End Patch' marker"},
      {"*** End Patch\n*** Begin Patch\n", "'*** End Patch' must come after '*** Begin Patch'"},
      {"*** Begin Patch\n*** End Patch", "Patch contains no operations"},
      {patch_text_of("\n   \n"), "Patch contains no operations"},
      {patch_text_of("hello\n"), "Unexpected line in patch: hello"},
      {patch_text_of("*** Add File: a\n+1\n*** End Patch\n*** Begin Patch\n*** Add File: b\n+2\n"),
       "Unexpected line in patch: *** End Patch"},
      {patch_text_of("*** Add File:   \n+x\n"), "Empty path in '*** Add File:'"},
      {patch_text_of("*** Update File: -> b\n@@\n+x\n"), "Empty path in '*** Update File:'"},
      {patch_text_of("*** Delete File:\n"), "Empty path in '*** Delete File:'"},
      {patch_text_of("*** Add File: a\n+one\nno plus\n"), "Expected '+' prefix in Add File content, got: no plus"},
      {patch_text_of("*** Update File: a.txt\n"), "Update File 'a.txt' has no hunks"},
      {patch_text_of("*** Update File: a.txt\n*** Move to: b.txt\n@@\n-x\n+y\n"), "Update File 'a.txt' has no hunks"},
      {patch_text_of("*** Update File: a.txt\nnot a hunk\n"), "Update File 'a.txt' has no hunks"},
      {patch_text_of("*** Update File: a.txt\n@@\n-x\n+y\n*** End of File\n"),
       "Unexpected line in patch: *** End of File"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_patch(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(PatchParse, OperationsAsWritten) {
  const std::string text =
      "cat <<'EOF' | apply\n"
      "  *** Begin Patch  \n"
      "*** Add File: notes/new.txt\n"
      "+  indented\n"
      "\n"
      "+\n"
      "*** Update File:  src/app.py -> src/main.py \n"
      "text before the first hunk is skipped\n"
      "@@ def run(): anything here is ignored\n"
      " def run():\n"
      "context without its blank\n"
      "\t\n"
      "-    return 1\n"
      "+    return 2\n"
      " trailing context is dropped\n"
      "+    # added after\n"
      "@@\n"
      "+appended\n"
      "*** Update File: a->b->c\n"
      "@@\n"
      "*** Update File: keep.txt ->\n"
      "@@\n"
      "-x\n"
      "*** Delete File: old.txt\n"
      "*** End Patch\n"
      "EOF\n";
  const std::vector<PatchOp> expected = {
      PatchAddFile{"notes/new.txt", "  indented\n"},
      PatchUpdateFile{"src/app.py",
                      {Hunk{{"def run():", "context without its blank", ""},
                            {"    return 1"},
                            {"    return 2", "    # added after"}},
                       Hunk{{}, {}, {"appended"}}},
                      "src/main.py"},
      PatchUpdateFile{"a", {Hunk{}}, "b->c"},
      PatchUpdateFile{"keep.txt", {Hunk{{}, {"x"}, {}}}, ""},
      PatchDeleteFile{"old.txt"},
  };
  auto lf = parse_patch(text);
  ASSERT_TRUE(lf) << lf.error();
  EXPECT_EQ(*lf, expected);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto with_crlf = parse_patch(crlf);
  ASSERT_TRUE(with_crlf) << with_crlf.error();
  EXPECT_EQ(*with_crlf, expected);
}

TEST(PatchApply, HunkPlacement) {
  struct Case {
    std::string name, content;
    std::vector<Hunk> hunks;
    std::string expected;  // "error: ..." for a failure
  };
  const std::vector<Case> cases = {
      {"keeps the final line feed", "a\nb\n", {Hunk{{"a"}, {"b"}, {"B"}}}, "a\nB\n"},
      {"no final line feed stays so", "a\nb", {Hunk{{}, {"b"}, {"c"}}}, "a\nc"},
      {"an empty last line adds one", "a\nb", {Hunk{{}, {"b"}, {"c", ""}}}, "a\nc\n"},
      {"CRLF stays CRLF", "one\r\ntwo\r\n", {Hunk{{"one"}, {"two"}, {"2"}}}, "one\r\n2\r\n"},
      {"only added lines go to the end", "a\n", {Hunk{{}, {}, {"tail"}}}, "a\ntail\n"},
      {"the upper of two equal places", "x\ny\nx\n", {Hunk{{}, {"x"}, {"X"}}}, "X\ny\nx\n"},
      {"after the previous hunk first",
       "v = 1\nfunc a\nv = 1\nfunc b\nv = 1\n",
       {Hunk{{"func a"}, {"v = 1"}, {"v = 2"}}, Hunk{{}, {"v = 1"}, {"v = 3"}}},
       "v = 1\nfunc a\nv = 2\nfunc b\nv = 3\n"},
      {"then from the top", "a\nb\nc\n", {Hunk{{}, {"c"}, {"C"}}, Hunk{{}, {"a"}, {"A"}}}, "A\nb\nC\n"},
      {"exact anywhere beats tolerant", "x = 1 \nx = 1\n", {Hunk{{}, {"x = 1"}, {"x = 2"}}}, "x = 1 \nx = 2\n"},
      {"trailing blanks tolerated", "x = 1\t \ny\n", {Hunk{{}, {"x = 1"}, {"x = 3"}}}, "x = 3\ny\n"},
      {"leading indentation is not",
       "  x = 1\n",
       {Hunk{{}, {"x = 1"}, {"x = 2"}}},
       "error: Hunk 1 failed: could not find context/old lines in file"},
      {"more old lines than the file",
       "a\n",
       {Hunk{{"a"}, {"b"}, {}}},
       "error: Hunk 1 failed: could not find context/old lines in file"},
      {"two changes in one hunk",
       "a\nb\nc\nd\n",
       {Hunk{{"a"}, {"b", "d"}, {"B", "D"}}},
       "error: Hunk 1 failed: could not find context/old lines in file"},
      {"the second hunk fails",
       "a\n",
       {Hunk{{}, {"a"}, {"b"}}, Hunk{{}, {"a"}, {"c"}}},
       "error: Hunk 2 failed: could not find context/old lines in file"},
  };
  for (const auto& c : cases) {
    auto r = apply_hunks(c.content, c.hunks);
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.expected) << c.name;
  }
  test::LogCapture log("runtime");
  ASSERT_TRUE(apply_hunks("a\nx = 1  \n", {Hunk{{}, {"x = 1"}, {"x = 2"}}}));
  EXPECT_NE(log.text().find("Patch hunk matched with fuzzy whitespace at line 2"), std::string::npos) << log.text();
}

TEST(PatchResultSummary, NonZeroPartsInOrder) {
  EXPECT_EQ(PatchResult{}.summary(), "No changes applied");
  PatchResult r;
  r.files_updated = 1;
  r.files_moved = 1;
  EXPECT_EQ(r.summary(), "1 updated, 1 moved");
  r.files_added = 2;
  r.files_deleted = 3;
  r.errors = {"e"};
  EXPECT_EQ(r.summary(), "2 added, 1 updated, 3 deleted, 1 moved, 1 errors");
}

using Files = std::map<std::string, std::optional<std::string>>;  // nullopt: must not exist

TEST(PatchTool, FilesBeforeAndAfter) {
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    std::string name;
    Files before;
    std::string patch_text;
    std::string expected;
    Files after;
  };
  const std::vector<Case> cases = {
      {"add inside a here-document, into new folders",
       {},
       "cat <<'EOF'\n" + patch_text_of("*** Add File: notes/new.txt\n+one\n\n+two\n+\n") + "EOF\n",
       "ok: 1 added",
       {{"notes/new.txt", "one\ntwo\n"}}},
      {"add replaces a file",
       {{"a.txt", "old"}},
       patch_text_of("*** Add File: a.txt\n+new\n"),
       "ok: 1 added",
       {{"a.txt", "new"}}},
      {"update",
       {{"a.py", "def f():\n    return 1\n"}},
       patch_text_of("*** Update File: a.py\n@@\n def f():\n-    return 1\n+    return 2\n"),
       "ok: 1 updated",
       {{"a.py", "def f():\n    return 2\n"}}},
      {"rename",
       {{"old.txt", "hello\n"}},
       patch_text_of("*** Update File: old.txt -> sub/new.txt\n@@\n-hello\n+bye\n"),
       "ok: 1 updated, 1 moved",
       {{"old.txt", std::nullopt}, {"sub/new.txt", "bye\n"}}},
      {"rename over an existing file",
       {{"a.txt", "a\n"}, {"b.txt", "b\n"}},
       patch_text_of("*** Update File: a.txt -> b.txt\n@@\n-a\n+A\n"),
       "ok: 1 updated, 1 moved",
       {{"a.txt", std::nullopt}, {"b.txt", "A\n"}}},
      {"rename to the same file",
       {{"a.txt", "a\n"}},
       patch_text_of("*** Update File: a.txt -> ./a.txt\n@@\n-a\n+A\n"),
       "ok: 1 updated, 1 moved",
       {{"a.txt", "A\n"}}},
      {"rename target refused",
       {{"a.txt", "a\n"}},
       patch_text_of("*** Update File: a.txt -> ../x.txt\n@@\n-a\n+A\n"),
       "error: Patch partially applied: 1 errors. Errors: ../x.txt: Path traversal denied: '..' components are "
       "forbidden",
       {{"a.txt", "a\n"}}},
      {"hunk that matches nowhere",
       {{"a.txt", "a\n"}},
       patch_text_of("*** Update File: a.txt\n@@\n-zzz\n+y\n"),
       "error: Patch partially applied: 1 errors. Errors: patch a.txt: Hunk 1 failed: could not find context/old "
       "lines in file",
       {{"a.txt", "a\n"}}},
      {"each operation sees the earlier ones",
       {{"y.txt", "y\n"}},
       patch_text_of("*** Add File: x.txt\n+1\n*** Update File: x.txt\n@@\n-1\n+2\n*** Delete File: y.txt\n"
                     "*** Update File: y.txt\n@@\n-y\n+z\n"),
       "error: Patch partially applied: 1 added, 1 updated, 1 deleted, 1 errors. Errors: read y.txt: " + missing,
       {{"x.txt", "2"}, {"y.txt", std::nullopt}}},
      {"failures do not stop the others",
       {{"c.txt", "c"}, {"d/f.txt", "f"}},
       patch_text_of("*** Add File: b.txt\n+b\n*** Update File: missing.txt\n@@\n-a\n+b\n*** Delete File: gone.txt\n"
                     "*** Delete File: c.txt\n*** Update File: /etc/hostname\n@@\n-a\n+b\n*** Delete File: d\n"),
       "error: Patch partially applied: 1 added, 1 deleted, 4 errors. Errors: read missing.txt: " + missing +
           "; delete gone.txt: " + missing +
           "; /etc/hostname: Access denied: path '/etc/hostname' resolves outside workspace. To read synced PLIX "
           "programs, use paths starting with `plix-library/` (e.g. `plix-library/examples/...`) or an absolute "
           "path under that directory.; delete d: Is a directory (os error 21)",
       {{"b.txt", "b"}, {"c.txt", std::nullopt}, {"d/f.txt", "f"}}},
      {"not UTF-8",
       {{"bin.dat", "\xff\n"}},
       patch_text_of("*** Update File: bin.dat\n@@\n-a\n+b\n"),
       "error: Patch partially applied: 1 errors. Errors: read bin.dat: stream did not contain valid UTF-8",
       {{"bin.dat", "\xff\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path ws = fs::canonical(dir.path());
    for (const auto& [name, text] : c.before) put_file(ws / name, *text);
    EXPECT_EQ(shown(run_tool(tool_apply_patch(json{{"patch", c.patch_text}}, ws))), c.expected);
    for (const auto& [name, text] : c.after) {
      if (text) {
        EXPECT_EQ(file_text(ws / name), *text) << name;
      } else {
        EXPECT_FALSE(fs::exists(ws / name)) << name;
      }
    }
  }
}

TEST(PatchTool, InputAndWorkspaceRefusals) {
  test::TempDir dir;
  EXPECT_EQ(shown(run_tool(tool_apply_patch(json{{"patch", 5}}, dir.path()))), "error: Missing 'patch' parameter");
  EXPECT_EQ(shown(run_tool(tool_apply_patch(json{{"patch", nullptr}}, dir.path()))),
            "error: Missing 'patch' parameter");
  EXPECT_EQ(shown(run_tool(tool_apply_patch(json{{"patch", patch_text_of("*** Add File: a\n+x\n")}}, std::nullopt))),
            "error: apply_patch requires a workspace root");
  EXPECT_EQ(shown(run_tool(tool_apply_patch(json{{"patch", "*** Begin Patch\n"}}, dir.path()))),
            "error: Missing '*** End Patch' marker");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A rename whose old name cannot be removed is no move: the error says so and the summary
// counts the update only.
TEST(PatchTool, FailedRemovalOfTheRenamedSourceIsReported) {
  test::TempDir dir;
  const fs::path ws = fs::canonical(dir.path());
  put_file(ws / "src.txt", "a\n");
  int fd = ::open((ws / "src.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "immutable files are not available here";
  }
  auto r = run_tool(
      tool_apply_patch(json{{"patch", patch_text_of("*** Update File: src.txt -> dst.txt\n@@\n-a\n+b\n")}}, ws));
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(shown(r),
            "error: Patch partially applied: 1 updated, 1 errors. Errors: remove src.txt: Operation not "
            "permitted (os error 1)");
  EXPECT_EQ(file_text(ws / "dst.txt"), "b\n");
  EXPECT_EQ(file_text(ws / "src.txt"), "a\n");
}

}  // namespace
}  // namespace kestovan::runtime::tools
