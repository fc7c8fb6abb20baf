// github_subtree_download: the call's parameters and the repository's many names as tables,
// the token choice under the environment, the filter, and whole mirrors of a real git
// repository served by a loopback stand-in for GitHub's trees and raw endpoints.

#include "kestovan/runtime/tools/github_subtree.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::tools::github_subtree {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScriptedResponse;

std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

TEST(GithubSubtreeParams, RepositoryNames) {
  const std::vector<std::string> good = {"owner/name",
                                         "  owner/name  ",
                                         "owner/name.git",
                                         "https://github.com/owner/name.git",
                                         "https://www.github.com/owner/name/tree/main/src",
                                         "github.com/owner/name",
                                         "git@github.com:owner/name.git"};
  for (const auto& repo : good) {
    auto slug = parse_repo_slug(repo);
    ASSERT_TRUE(slug) << repo << ": " << slug.error();
    EXPECT_EQ(slug->first, "owner") << repo;
    EXPECT_EQ(slug->second, "name") << repo;
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://www.github.com/owner/name", "`http://www.github.com/owner/name` is not a github.com URL"},
      {"https://gitlab.com/o/n", "`https://gitlab.com/o/n` is not a github.com URL"},
      {"owner", "Could not parse `owner` as a repo"},
      {"owner/.git", "Empty owner or name parsed from `owner/.git`"},
      {"   ", "`repo` must be `owner/name` or a github.com URL"},
      {"git@github.com:", "`repo` must be `owner/name` or a github.com URL"},
      {"own?er/name", "characters GitHub does not allow"},
      {"owner/na%2fme", "characters GitHub does not allow"},
  };
  for (const auto& [repo, text] : bad) {
    auto slug = parse_repo_slug(repo);
    ASSERT_FALSE(slug) << repo;
    EXPECT_TRUE(slug.error().starts_with(text) || slug.error().find(text) != std::string::npos)
        << repo << " -> " << slug.error();
  }
  EXPECT_TRUE(parse_params(json::array()).error().starts_with("Missing `repo`"));
}

TEST(GithubSubtreeParams, DefaultsCapsAndTheExplicitBranch) {
  auto p = parse_params(json{{"repo", "o/r"}, {"branch", nullptr}, {"max_files", 100000},
                             {"max_total_bytes", 1073741824LL}, {"dest", "/"}, {"path", "src/app/"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->branch, "main");
  EXPECT_TRUE(p->branch_explicit);
  EXPECT_EQ(p->max_files, 5000u);
  EXPECT_EQ(p->max_total_bytes, 209715200u);
  EXPECT_EQ(p->dest, "app");
  EXPECT_EQ(p->path, "src/app");
  for (const json& bad : {json(-1), json(2.5), json("7"), json(1e3)})
    EXPECT_EQ(parse_params(json{{"repo", "o/r"}, {"max_files", bad}})->max_files, 500u) << bad;
  EXPECT_EQ(parse_params(json{{"repo", "o/r"}, {"max_files", 0}})->max_files, 0u);
  EXPECT_EQ(parse_params(json{{"repo", "o/r"}})->dest, "r");
  EXPECT_EQ(parse_params(json{{"repo", "o/r"}, {"path", "a/b/."}})->dest, "b");
  EXPECT_EQ(parse_params(json{{"repo", "o/r"}, {"path", "a/.."}})->dest, "r");
  EXPECT_EQ(parse_params(json{{"repo", "o/r"}, {"dest", "/abs/out/"}})->dest, "abs/out");
  EXPECT_EQ(parse_params(json{{"repo", "o/r"}, {"branch", " dev "}})->branch, " dev ");
  EXPECT_FALSE(parse_params(json{{"repo", "o/r"}, {"token", "  "}})->token);
  EXPECT_EQ(parse_params(json{{"repo", "o/r"}, {"api_base", "http://x///"}})->api_base, "http://x");
}

TEST(GithubSubtreeParams, TokenChoice) {
  test::EnvGuard github("GITHUB_TOKEN", "  ");
  test::EnvGuard gh("GH_TOKEN", "gh-value");
  EXPECT_EQ(resolve_github_token(std::nullopt, true).source, "env:GH_TOKEN");
  EXPECT_EQ(resolve_github_token(std::nullopt, true).token, "gh-value");
  EXPECT_EQ(resolve_github_token(std::nullopt, false).source, "none");
  EXPECT_EQ(resolve_github_token(std::string(" mine "), false).token, "mine");
  EXPECT_EQ(resolve_github_token(std::string(" mine "), false).source, "tool_parameter");
  EXPECT_EQ(build_client(std::string("a\nb")).error().substr(0, 17), "Invalid `token`: ");
}

TEST(GithubSubtreeParams, FilterAndLocalPaths) {
  std::vector<TreeEntry> entries = {{"src/test_util.rs", "blob", 1}, {"src/lib.RS", "blob", 1}, {"LICENSE", "blob", 1},
                                    {"src", "tree", std::nullopt},  {"big.rs", "blob", 10485761}, {"edge.rs", "blob", 10485760}};
  auto [kept, skipped] = filter_tree_entries(entries, "", {"rs"}, {"", "test"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].path, "src/lib.RS");
  EXPECT_EQ(kept[1].path, "edge.rs");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0].reason, "matched `exclude` token `test`");
  EXPECT_EQ(skipped[1].reason, "did not match `extensions` filter");
  EXPECT_EQ(skipped[2].reason, "blob is 10485761 bytes (per-file cap 10485760 bytes)");
  std::vector<TreeEntry> docs = {{"docs/a.md", "blob", {}}, {"docs", "blob", {}}, {"docsite/b.md", "blob", {}}};
  EXPECT_EQ(filter_tree_entries(docs, "docs", {".MD", "tar.gz"}, {}).first.size(), 1u);
  EXPECT_EQ(filter_tree_entries(docs, "docs", {}, {}).first.size(), 2u);
  EXPECT_EQ(local_path_for("docs/guide/intro.md", "docs", "mirror"), "mirror/guide/intro.md");
  EXPECT_EQ(local_path_for("docs", "docs", "/m/"), "m/docs");
  EXPECT_EQ(local_path_for("x/y", "", "d"), "d/x/y");
  EXPECT_EQ(enrich_tree_fetch_error("GitHub API returned 404 Not Found for u: x", true),
            "GitHub API returned 404 Not Found for u: x");
}

// A bare repository with only "master" (nested folders, a binary file), and a stand-in for the
// two GitHub endpoints answering from it.
class GithubMirror : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path bare = tmp.path() / "repo.git";
  fs::path workspace = tmp.path() / "ws";
  test::HttpTestServer server;
  std::string binary{"\x00\x01\xff\xfe binary\n", 13};

  void SetUp() override {
    const fs::path work = tmp.path() / "work";
    fs::create_directories(work / "docs" / "guide");
    fs::create_directories(workspace);
    std::ofstream(work / "README.md") << "# readme\n";
    std::ofstream(work / "docs" / "index.md") << "index\n";
    std::ofstream(work / "docs" / "guide" / "intro.md") << "intro text\n";
    std::ofstream(work / "docs" / "logo.bin", std::ios::binary) << binary;
    const std::string w = work.string();
    run_command("git init -q -b master " + w + " && git -C " + w + " add -A && git -C " + w +
                " -c user.email=t@e -c user.name=t commit -q -m init && git clone -q --bare " + w + " " + bare.string());
    const std::string b = bare.string();
    server.handle("GET", "/repos/o/r/git/trees/*", [b](const test::RecordedRequest& req) {
      const std::string branch = req.path.substr(std::string("/repos/o/r/git/trees/").size());
      if (branch != "master") return ScriptedResponse::json(404, R"({"message":"Not Found"})");
      // "mode type sha size\tpath" lines become the trees API's entries.
      json tree = json::array();
      std::istringstream lines(run_command("git -C " + b + " ls-tree -r -l master"));
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream head(line.substr(0, line.find('\t')));
        std::string mode, type, sha, size;
        head >> mode >> type >> sha >> size;
        tree.push_back({{"path", line.substr(line.find('\t') + 1)}, {"type", type}, {"size", std::stoull(size)},
                        {"mode", mode}, {"sha", sha}});
      }
      return ScriptedResponse::json(200, json{{"sha", "x"}, {"tree", tree}, {"truncated", false}}.dump());
    });
    server.handle("GET", "/raw/o/r/master/*", [b](const test::RecordedRequest& req) {
      const std::string path = req.path.substr(std::string("/raw/o/r/master/").size());
      return ScriptedResponse::text(200, run_command("git -C " + b + " cat-file blob master:" + path));
    });
  }
  json call(json extra = json::object()) {
    json input{{"repo", "o/r"}, {"api_base", server.base_url()}, {"raw_base", server.base_url() + "/raw"}};
    input.update(extra);
    return input;
  }
  std::expected<std::string, std::string> mirror(json input, std::vector<std::string> allowed = {"127.0.0.1"}) {
    return test::run(run(std::move(input), workspace, std::move(allowed)));
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(GithubMirror, FallsBackToMasterAndWritesTheFilesByteForByte) {
  test::EnvGuard github("GITHUB_TOKEN", "env-token");  // never sent to an overridden base
  auto out = mirror(call({{"path", "docs"}, {"dest", "mirror"}}));
  ASSERT_TRUE(out) << out.error();
  auto manifest = nlohmann::ordered_json::parse(*out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "token_source", "repo", "branch", "path", "dest", "files_written",
                                            "total_bytes", "skipped", "errors"}));
  EXPECT_EQ(manifest["ok"], true);
  EXPECT_EQ(manifest["token_source"], "none");
  EXPECT_EQ(manifest["branch"], "master");
  EXPECT_EQ(manifest["files_written"].size(), 3u);
  EXPECT_EQ(read(workspace / "mirror" / "guide" / "intro.md"), "intro text\n");
  EXPECT_EQ(read(workspace / "mirror" / "logo.bin"), binary);
  EXPECT_FALSE(fs::exists(workspace / "mirror" / "README.md"));
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("Authorization")) << r.target;
  EXPECT_EQ(server.requests_to("/repos/o/r/git/trees/main").size(), 1u);
  EXPECT_EQ(server.requests_to("/repos/o/r/git/trees/main")[0].header("User-Agent"), "duskwell-github-subtree/1.0");

  // A call's own token is sent; the caps skip what does not fit.
  auto capped = mirror(call({{"token", "call-token"}, {"max_files", 2}, {"dest", "capped"}}));
  ASSERT_TRUE(capped) << capped.error();
  auto m = json::parse(*capped);
  EXPECT_EQ(m["token_source"], "tool_parameter");
  EXPECT_EQ(m["files_written"].size(), 2u);
  EXPECT_EQ(m["skipped"].size(), 2u);
  EXPECT_EQ(m["skipped"][0]["reason"], "max_files cap (2) reached");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer call-token");

  auto sized = json::parse(*mirror(call({{"max_total_bytes", 20}, {"dest", "sized"}})));
  // In tree order: the readme (9 bytes) and intro (11) fill the 20; the rest meet a full cap.
  EXPECT_EQ(sized["total_bytes"], 20);
  ASSERT_EQ(sized["skipped"].size(), 2u);
  EXPECT_EQ(sized["skipped"][0]["reason"], "max_total_bytes cap (20 bytes) reached before this file");
  auto tight = json::parse(*mirror(call({{"max_total_bytes", 15}, {"dest", "tight"}})));
  EXPECT_EQ(tight["skipped"][0]["reason"], "would exceed max_total_bytes cap (15 bytes)");
  EXPECT_EQ(tight["total_bytes"], 15);  // the 6-byte index still fits after intro is skipped
}

TEST_F(GithubMirror, FailuresAndHints) {
  // An explicit "main": no fallback, the 404 with its hint.
  auto explicit_main = mirror(call({{"branch", "main"}}));
  ASSERT_FALSE(explicit_main);
  EXPECT_NE(explicit_main.error().find("GitHub API returned 404 Not Found for "), std::string::npos);
  EXPECT_NE(explicit_main.error().find("Hint: GitHub often returns **404**"), std::string::npos);
  auto with_token = mirror(call({{"branch", "main"}, {"token", "t"}}));
  EXPECT_EQ(with_token.error().find("Hint:"), std::string::npos);

  server.handle("GET", "/repos/o/r/git/trees/limited", [](const test::RecordedRequest&) {
    return ScriptedResponse::text(403, std::string(1000, 'x'));
  });
  auto limited = mirror(call({{"branch", "limited"}}));
  EXPECT_NE(limited.error().find(": " + std::string(400, 'x') + "\n\nHint: Unauthenticated"), std::string::npos)
      << limited.error();
  server.handle("GET", "/repos/o/r/git/trees/garbled",
                [](const test::RecordedRequest&) { return ScriptedResponse::text(200, "<html>"); });
  EXPECT_TRUE(mirror(call({{"branch", "garbled"}})).error().starts_with("Failed to parse GitHub tree response: "));

  // A private address the operator did not admit is refused before any request.
  const auto before = server.request_count();
  auto refused = mirror(call(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("SSRF blocked")) << refused.error();
  EXPECT_EQ(server.request_count(), before);
  EXPECT_TRUE(fs::is_empty(workspace));
}

TEST_F(GithubMirror, PerFileErrorsRedirectsLinksAndTruncation) {
  server.handle("GET", "/raw/o/r/master/docs/index.md",
                [](const test::RecordedRequest&) { return ScriptedResponse::text(500, "boom"); });
  server.handle("GET", "/raw/o/r/master/README.md", [](const test::RecordedRequest&) {
    ScriptedResponse r = ScriptedResponse::text(302, "");
    r.headers.emplace_back("Location", "http://169.254.169.254/latest/meta-data");
    return r;
  });
  // A link planted in the destination points outside the workspace; it must not be followed.
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(workspace / "out" / "docs");
  fs::create_directory_symlink(outside, workspace / "out" / "docs" / "guide");
  auto out = mirror(call({{"dest", "out"}}));
  ASSERT_FALSE(out);
  auto m = json::parse(out.error());
  EXPECT_EQ(m["ok"], false);
  std::map<std::string, std::string> errors;
  for (const auto& e : m["errors"]) errors[e["repo_path"]] = e["error"];
  EXPECT_TRUE(errors["docs/index.md"].starts_with("Raw GET 500 Internal Server Error for ")) << errors["docs/index.md"];
  EXPECT_TRUE(errors["README.md"].starts_with("Raw GET failed for ")) << errors["README.md"];
  EXPECT_NE(errors["docs/guide/intro.md"].find("sandbox"), std::string::npos) << errors["docs/guide/intro.md"];
  EXPECT_TRUE(fs::is_empty(outside));

  server.handle("GET", "/repos/o/r/git/trees/cut", [](const test::RecordedRequest&) {
    return ScriptedResponse::json(200, R"({"tree":[],"truncated":true})");
  });
  auto cut = json::parse(*mirror(call({{"branch", "cut"}})));
  EXPECT_EQ(cut["skipped"].back()["repo_path"], "<github-tree-truncated>");
  EXPECT_EQ(cut["ok"], true);
}

}  // namespace
}  // namespace kestovan::runtime::tools::github_subtree
