#include "kestovan/runtime/tools/file_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/workspace_sandbox.hpp"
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

std::string file_tools_guidance(std::string_view path) {
  return "Access denied: path '" + std::string(path) +
         "' resolves outside workspace. To read synced PLIX programs, use paths starting with `plix-library/` (e.g. "
         "`plix-library/examples/...`) or an absolute path under that directory.";
}

std::string file_ok_path(const fs::path& p) { return "ok: " + p.string(); }
std::string file_err(std::string_view text) { return "error: " + std::string(text); }

template <class R>
std::string file_shown_path(const R& r) {
  return r ? file_ok_path(*r) : file_err(r.error());
}

// data home/
//   secrets.env  config.toml  notes/readme.md  plix-library/examples/a.plix
//   workspaces/a/  a.txt  sub/b.txt  link_in -> sub  link_file_out -> outside/secret.txt
//                  link_dir_out -> outside  dangling -> nowhere
// outside/secret.txt      ws-link -> workspaces/a
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::canonical(temp.data_home());
    ws = home / "workspaces" / "a";
    lib = home / "plix-library";
    outside = fs::canonical(temp.home().parent_path()) / "outside";
    put_file(ws / "a.txt", "alpha");
    put_file(ws / "sub" / "b.txt", "beta");
    put_file(outside / "secret.txt", "secret");
    put_file(lib / "examples" / "a.plix", "plix");
    put_file(home / "secrets.env", "KEY=1");
    put_file(home / "config.toml", "x = 1\n");
    put_file(home / "notes" / "readme.md", "notes");
    fs::create_directory_symlink(ws / "sub", ws / "link_in");
    fs::create_symlink(outside / "secret.txt", ws / "link_file_out");
    fs::create_directory_symlink(outside, ws / "link_dir_out");
    fs::create_symlink(temp.home() / "nowhere", ws / "dangling");
    fs::create_directory_symlink(ws, temp.home().parent_path() / "ws-link");
  }

  ToolOutcome read(const std::string& path, std::optional<fs::path> root) {
    return run_tool(tool_file_read(json{{"path", path}}, std::move(root), lib));
  }
  ToolOutcome list(const std::string& path, std::optional<fs::path> root) {
    return run_tool(tool_file_list(json{{"path", path}}, std::move(root), lib));
  }
  ToolOutcome write(const std::string& path, const std::string& content, std::optional<fs::path> root) {
    return run_tool(tool_file_write(json{{"path", path}, {"content", content}}, std::move(root)));
  }

  test::TempHome temp;
  fs::path home, ws, lib, outside;
};

TEST_F(FileToolsTest, ConfinementTableThroughResolversAndTools) {
  const std::string traversal = file_err("Path traversal denied: '..' components are forbidden");
  const std::string nul = file_err("Invalid path: contains a NUL byte");
  const std::string dangling = file_err("Failed to resolve path: No such file or directory (os error 2)");
  auto g = [](std::string_view p) { return file_err(file_tools_guidance(p)); };
  const std::string missing = "No such file or directory (os error 2)";
  struct Row {
    std::string path;
    std::string write_side;  // resolve_sandbox_path
    std::string read_side;   // resolve_sandbox_path_read
    std::string read;        // file_read
    std::string list;        // file_list
    std::string write;       // file_write of "new"
  };
  const std::string abs_out = (outside / "secret.txt").string();
  const std::string abs_notes = (home / "notes" / "readme.md").string();
  const std::string abs_secrets = (home / "secrets.env").string();
  const std::string abs_config = (home / "config.toml").string();
  const std::vector<Row> rows = {
      {"a.txt", file_ok_path(ws / "a.txt"), file_ok_path(ws / "a.txt"), "ok: alpha",
       file_err("Failed to list directory " + (ws / "a.txt").string() + ": Not a directory (os error 20)"),
       "ok: Successfully wrote 3 bytes to " + (ws / "a.txt").string()},
      {"sub/../a.txt", traversal, traversal, traversal, traversal, traversal},
      {"link_in/b.txt", file_ok_path(ws / "sub" / "b.txt"), file_ok_path(ws / "sub" / "b.txt"), "ok: beta",
       file_err("Failed to list directory " + (ws / "sub" / "b.txt").string() + ": Not a directory (os error 20)"),
       "ok: Successfully wrote 3 bytes to " + (ws / "sub" / "b.txt").string()},
      {(ws / "sub").string(), file_ok_path(ws / "sub"), file_ok_path(ws / "sub"),
       "ok: [file_read was given a directory at '" + (ws / "sub").string() +
           "'. Returned `file_list` output below; call `file_read` again with one of these entries.]\nb.txt",
       "ok: b.txt", file_err("Failed to write file: Is a directory (os error 21)")},
      {"/etc/hosts", g("/etc/hosts"), g("/etc/hosts"), g("/etc/hosts"), g("/etc/hosts"), g("/etc/hosts")},
      {abs_out, g(abs_out), g(abs_out), g(abs_out), g(abs_out), g(abs_out)},
      {"link_file_out", g("link_file_out"), g("link_file_out"), g("link_file_out"), g("link_file_out"),
       g("link_file_out")},
      {"link_dir_out/secret.txt", g("link_dir_out/secret.txt"), g("link_dir_out/secret.txt"),
       g("link_dir_out/secret.txt"), g("link_dir_out/secret.txt"), g("link_dir_out/secret.txt")},
      {"link_dir_out/new.txt", g("link_dir_out/new.txt"), g("link_dir_out/new.txt"), g("link_dir_out/new.txt"),
       g("link_dir_out/new.txt"), g("link_dir_out/new.txt")},
      {"dangling", dangling, dangling, dangling, dangling, dangling},
      {"new/dir/file.txt", file_ok_path(ws / "new" / "dir" / "file.txt"), file_ok_path(ws / "new" / "dir" / "file.txt"),
       file_err("Failed to read file " + (ws / "new" / "dir" / "file.txt").string() + ": " + missing),
       file_err("Failed to list directory " + (ws / "new" / "dir" / "file.txt").string() + ": " + missing),
       "ok: Successfully wrote 3 bytes to " + (ws / "new" / "dir" / "file.txt").string()},
      {" plix-library/examples/a.plix ", file_ok_path(ws / " plix-library" / "examples" / "a.plix "),
       file_ok_path(lib / "examples" / "a.plix"), "ok: plix",
       file_err("Failed to list directory " + (lib / "examples" / "a.plix").string() +
                ": Not a directory (os error 20)"),
       "ok: Successfully wrote 3 bytes to " + (ws / " plix-library" / "examples" / "a.plix ").string()},
      {"plix-library", file_ok_path(ws / "plix-library"), file_ok_path(lib),
       "ok: [file_read was given a directory at 'plix-library'. Returned `file_list` output below; call `file_read` "
       "again with one of these entries.]\nexamples/",
       "ok: examples/", "ok: Successfully wrote 3 bytes to " + (ws / "plix-library").string()},
      // The file resolvers refuse ".." before the library prefix is looked at.
      {"plix-library/../secrets.env", traversal,
       file_err("Path traversal denied: '..' not allowed in plix-library paths"), traversal, traversal, traversal},
      {abs_notes, g(abs_notes), file_ok_path(home / "notes" / "readme.md"), "ok: notes",
       file_err("Failed to list directory " + abs_notes + ": Not a directory (os error 20)"), g(abs_notes)},
      {abs_secrets, g(abs_secrets), g(abs_secrets), g(abs_secrets), g(abs_secrets), g(abs_secrets)},
      {abs_config, g(abs_config), g(abs_config), g(abs_config), g(abs_config), g(abs_config)},
      {std::string("a.txt\0/etc/passwd", 17), nul, nul, nul, nul, nul},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(file_shown_path(resolve_sandbox_path(r.path, ws)), r.write_side);
    EXPECT_EQ(file_shown_path(resolve_sandbox_path_read(r.path, ws, lib)), r.read_side);
    EXPECT_EQ(shown(read(r.path, ws)), r.read);
    EXPECT_EQ(shown(list(r.path, ws)), r.list);
  }
  // Writes last, so the reads above saw the tree as built.
  for (const auto& r : rows) EXPECT_EQ(shown(write(r.path, "new", ws)), r.write) << r.path;
  EXPECT_EQ(file_text(outside / "secret.txt"), "secret");
  EXPECT_EQ(file_text(home / "secrets.env"), "KEY=1");
  EXPECT_EQ(file_text(lib / "examples" / "a.plix"), "plix");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists("/etc/hosts.new"));
}

TEST_F(FileToolsTest, WorkspaceReachedThroughALinkAndWithoutARoot) {
  const fs::path linked = temp.home().parent_path() / "ws-link";
  EXPECT_EQ(shown(read("a.txt", linked)), "ok: alpha");
  EXPECT_EQ(shown(write("fresh.txt", "hi", linked)),
            "ok: Successfully wrote 2 bytes to " + (ws / "fresh.txt").string());
  EXPECT_EQ(file_text(ws / "fresh.txt"), "hi");

  // Without a workspace the tools refuse instead of taking any absolute path.
  EXPECT_EQ(shown(read((outside / "secret.txt").string(), std::nullopt)), "error: file_read requires a workspace root");
  EXPECT_EQ(shown(list(outside.string(), std::nullopt)), "error: file_list requires a workspace root");
  EXPECT_EQ(shown(write((outside / "secret.txt").string(), "x", std::nullopt)),
            "error: file_write requires a workspace root");
  EXPECT_EQ(file_text(outside / "secret.txt"), "secret");
  // The resolvers themselves keep their rules without a root.
  EXPECT_EQ(file_shown_path(resolve_file_path("/tmp/x", std::nullopt)), "ok: /tmp/x");
  EXPECT_EQ(file_shown_path(resolve_file_path("a/../b", std::nullopt)),
            "error: Path traversal denied: '..' components are forbidden");
  EXPECT_EQ(file_shown_path(resolve_file_path_read("plix-library/x", std::nullopt, lib)), "ok: plix-library/x");
}

TEST_F(FileToolsTest, InputErrorsComeInTheirOrder) {
  EXPECT_EQ(shown(run_tool(tool_file_read(json{{"path", 3}}, ws, lib))), "error: Missing 'path' parameter");
  EXPECT_EQ(shown(run_tool(tool_file_list(json::array(), ws, lib))), "error: Missing 'path' parameter");
  EXPECT_EQ(shown(run_tool(tool_file_write(json{{"content", "x"}}, ws))), "error: Missing 'path' parameter");
  // The path is resolved before the content is looked at.
  EXPECT_EQ(shown(run_tool(tool_file_write(json{{"path", "../x"}, {"content", 5}}, ws))),
            "error: Path traversal denied: '..' components are forbidden");
  EXPECT_EQ(shown(run_tool(tool_file_write(json{{"path", "x"}, {"content", 5}}, ws))),
            "error: Missing 'content' parameter");
  EXPECT_FALSE(fs::exists(ws / "x"));
}

TEST_F(FileToolsTest, ReadLimitBinaryAndPdfGuidance) {
  put_file(ws / "exact.txt", std::string(kFileReadLimitBytes, 'a'));
  put_file(ws / "over.txt", std::string(kFileReadLimitBytes + 1, 'a'));
  auto exact = read("exact.txt", ws);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kFileReadLimitBytes);
  EXPECT_EQ(shown(read("over.txt", ws)), "error: File too large to read (2000001 bytes; max 2 MB).");

  const std::string pdf_note =
      " bytes. file_read returns plain text only; use the document_extract tool for text, or export to text.]";
  struct Case {
    std::string name, bytes, expected;
  };
  const std::vector<Case> cases = {
      {"image.png", "\x89PNG\r\n\x1a\n\xff",
       "ok: [Binary or non-UTF-8 file: 9 bytes. For .xlsx/.docx/.pdf use "
       "document_extract.]"},
      {"report.PDF", "\xff\xfe", "ok: [PDF / binary document: 2" + pdf_note},
      {"scan.bin", "%PDF-1.7\n\xff", "ok: [PDF / binary document: 10" + pdf_note},
      {"report.pdf", "plain text", "ok: plain text"},
      {"nul.txt", std::string("a\0b", 3), "ok: " + std::string("a\0b", 3)},
      {"empty.txt", "", "ok: "},
  };
  for (const auto& c : cases) {
    put_file(ws / c.name, c.bytes);
    EXPECT_EQ(shown(read(c.name, ws)), c.expected) << c.name;
  }
}

TEST_F(FileToolsTest, ListingsInByteOrder) {
  fs::create_directories(ws / "d" / "src");
  put_file(ws / "d" / "b.txt");
  put_file(ws / "d" / "A.txt");
  put_file(ws / "d" / ".hidden");
  fs::create_directory_symlink(ws / "d" / "src", ws / "d" / "link_dir");
  fs::create_directories(ws / "empty");
  const std::string lines = ".hidden\nA.txt\nb.txt\nlink_dir\nsrc/";
  EXPECT_EQ(shown(list("d", ws)), "ok: " + lines);
  EXPECT_EQ(shown(read("d", ws)),
            "ok: [file_read was given a directory at 'd'. Returned `file_list` output below; call `file_read` again "
            "with one of these entries.]\n" +
                lines);
  EXPECT_EQ(shown(list("empty", ws)), "ok: ");
  EXPECT_TRUE(shown(read("empty", ws)).ends_with("entries.]\n(empty)"));
}

TEST_F(FileToolsTest, WriteKeepsModeMakesFoldersAndRefusesAbbreviations) {
  put_file(ws / "script.sh", "old");
  fs::permissions(ws / "script.sh", fs::perms(0750));
  EXPECT_TRUE(write("script.sh", "#!/bin/sh\n", ws));
  EXPECT_EQ(file_text(ws / "script.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(ws / "script.sh").permissions(), fs::perms(0750));

  EXPECT_EQ(shown(write("deep/er/empty.txt", "", ws)),
            "ok: Successfully wrote 0 bytes to " + (ws / "deep" / "er" / "empty.txt").string());
  EXPECT_EQ(shown(write("a.txt/inside", "x", ws)),
            "error: Failed to create directories: Not a directory (os error 20)");

  auto refused = write("a.txt", "line one\n// ... Rest of file ...\nend", ws);
  EXPECT_EQ(shown(refused),
            "error: Refused to write file: content contains a placeholder/truncation marker ('line one // ... Rest of "
            "file ... end'). Re-emit `file_write` with the COMPLETE content of the file — do not summarize, "
            "abbreviate, or insert '...truncated...' markers. If the file is large, write it in multiple `apply_patch` "
            "chunks instead.");
  EXPECT_EQ(file_text(ws / "a.txt"), "alpha");
  for (const auto& e : fs::directory_iterator(ws)) EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(TruncationMarkers, TableOrderWinsAndCutsOnCharacters) {
  struct Case {
    std::string content;
    std::optional<std::string> excerpt;
  };
  const std::vector<Case> cases = {
      {"def main():\n    pass\n", std::nullopt},
      {"x = 1  # truncated for brevity", "x = 1  # truncated for brevity"},
      {"TRUNCATED FOR READABILITY", "TRUNCATED FOR READABILITY"},
      {"[... full content here]", "[... full content here]"},
      {"[... rest of the code ]", "[... rest of the code ]"},
      {"[... remaining items]", "[... remaining items]"},
      {"# ... rest of file ...", "# ... rest of file ..."},
      {"<!-- Truncated -->", "<!-- Truncated -->"},
      {"(content truncated)", "(content truncated)"},
      // Table order decides, not position: "...truncated..." stands first in the text.
      {"aaaa ...truncated... bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb truncated for brevity zz",
       "bbbbbbbbbbbbbbb truncated for brevity zz"},
      {std::string(40, 'x') + "...truncated..." + std::string(40, 'y'),
       std::string(16, 'x') + "...truncated..." + std::string(16, 'y')},
      // The bounds land inside three-byte characters and move back to their starts.
      {"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac(content truncated)\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac",
       "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac(content truncated)\u20ac\u20ac\u20ac\u20ac\u20ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_truncation_placeholder(c.content), c.excerpt) << c.content;
}

}  // namespace
}  // namespace kestovan::runtime::tools
