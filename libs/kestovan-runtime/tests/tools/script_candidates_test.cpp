#include "kestovan/runtime/tools/script_candidates.hpp"

#include <gtest/gtest.h>

namespace kestovan::runtime::tools {
namespace {

TEST(ScriptCandidates, WalkFilter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/w/node_modules/x/index.js", true},
      {"/w/a/dist/run.py", true},
      {"/repo/.git/hooks/pre-commit.sh", true},
      {"/w/target", true},
      {"/w/Build/run.py", false},
      {"/w/distance/run.py", false},
      {"/w/.github/run.sh", false},
      {"/w/src/main.py", false},
  };
  for (const auto& [path, skip] : cases) EXPECT_EQ(should_skip_walk_entry(path), skip) << path;
}

TEST(ScriptCandidates, Scores) {
  struct Case {
    std::string path, query;
    std::optional<ScriptCandidateScore> expected;
  };
  const std::vector<Case> cases = {
      {"/w/scripts/start_server.py", "server",
       ScriptCandidateScore{116,
                            "filename contains 'server', filename contains 'start', matches query, python entrypoint, "
                            "under scripts/",
                            "python"}},
      {"/w/Makefile", "", std::nullopt},
      {"/w/.bashrc", "", std::nullopt},
      {"/w/notes.txt", "", std::nullopt},
      {"/w/data.json", "", std::nullopt},
      {"/w/RUN.PY", "", ScriptCandidateScore{20, "python entrypoint", "python"}},
      {"/w/app.test.tsx", "", ScriptCandidateScore{25, "js/ts entrypoint", "typescript"}},
      {"/w/domain.js", "", ScriptCandidateScore{33, "filename contains 'main', js/ts entrypoint", "node"}},
      {"/w/types.mts", "", ScriptCandidateScore{0, "", "typescript"}},
      {"/w/Scripts/src/deploy.sh", "", ScriptCandidateScore{22, "shell script, under scripts/, under src/", "shell"}},
      {"/w/api_gateway.zsh", "gateway api",
       ScriptCandidateScore{94,
                            "filename contains 'api', filename contains "
                            "'gateway', partially matches query, shell script",
                            "zsh"}},
      {"/w/run.bash", "run run", ScriptCandidateScore{42, "partially matches query, shell script", "bash"}},
      {"/w/tool.cjs", "", ScriptCandidateScore{25, "js/ts entrypoint", "node"}},
  };
  for (const auto& c : cases) EXPECT_EQ(score_file_candidate(c.path, c.query), c.expected) << c.path;
}

}  // namespace
}  // namespace kestovan::runtime::tools
