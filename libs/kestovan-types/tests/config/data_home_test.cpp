#include "kestovan/types/config/data_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::types {
namespace {

namespace fs = std::filesystem;
using kestovan::test::EnvGuard;
using kestovan::test::LogCapture;
using kestovan::test::TempDir;

// Neither home variable set and HOME pointing at a fresh temp folder.
class DataHomeTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard home{"HOME", dir.path().string()};
  EnvGuard kestovan{"KESTOVAN_HOME", std::nullopt};
  EnvGuard duskwell{"DUSKWELL_HOME", std::nullopt};
  fs::path current = dir.path() / ".kestovan";
  fs::path legacy = dir.path() / ".duskwell";
};

TEST_F(DataHomeTest, VariablesWinUnchangedAndNothingIsTouched) {
  LogCapture log{"types"};
  {
    EnvGuard k("KESTOVAN_HOME", "/data/k");
    EnvGuard d("DUSKWELL_HOME", "/x");
    EXPECT_EQ(duskwell_home_dir(), fs::path("/data/k"));
    EXPECT_EQ(ensure_kestovan_data_home().value(), DataHomeOutcome::VariableSet);
  }
  {
    EnvGuard d("DUSKWELL_HOME", "/x");
    EXPECT_EQ(duskwell_home_dir(), fs::path("/x"));
  }
  {
    EnvGuard k("KESTOVAN_HOME", "");
    EXPECT_EQ(duskwell_home_dir(), fs::path());
  }
  {
    // Not valid UTF-8: counts as unset.
    EnvGuard k("KESTOVAN_HOME", std::string("/bad\xff"));
    EnvGuard d("DUSKWELL_HOME", "/x");
    EXPECT_EQ(duskwell_home_dir(), fs::path("/x"));
  }
  {
    EnvGuard k("KESTOVAN_HOME", "/d");
    EXPECT_EQ(default_skills_workspace_path(), fs::path("/d/skills-workspace"));
  }
  EXPECT_FALSE(fs::exists(current));
  EXPECT_EQ(log.text(), "");
}

TEST_F(DataHomeTest, CreatesTheNewFolderWhenThereIsNeither) {
  LogCapture log{"types"};
  EXPECT_EQ(duskwell_home_dir(), current);
  EXPECT_TRUE(fs::is_directory(current));
  EXPECT_EQ(fs::status(current).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(log.text().find("info Created ~/.kestovan data directory"), std::string::npos);
  EXPECT_EQ(ensure_kestovan_data_home().value(), DataHomeOutcome::Present);
}

TEST_F(DataHomeTest, MovesTheLegacyFolderOnce) {
  fs::create_directories(legacy / "agents");
  std::ofstream(legacy / "config.toml") << "log_level = \"debug\"\n";
  LogCapture log{"types"};

  EXPECT_EQ(duskwell_home_dir(), current);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::is_directory(current / "agents"));
  EXPECT_TRUE(fs::exists(current / "config.toml"));
  EXPECT_NE(log.text().find("info Migrated ~/.duskwell \u2192 ~/.kestovan"), std::string::npos);

  log.clear();
  EXPECT_EQ(duskwell_home_dir(), current);
  EXPECT_EQ(log.text(), "");
}

TEST_F(DataHomeTest, BothFoldersPresentLeavesLegacyAlone) {
  fs::create_directories(current);
  fs::create_directories(legacy);
  EXPECT_EQ(duskwell_home_dir(), current);
  EXPECT_TRUE(fs::is_directory(legacy));
}

TEST_F(DataHomeTest, FailedMoveKeepsUsingLegacyAndWarnsEveryCall) {
  // A plain file where the new folder would go makes the rename fail (even for root).
  fs::create_directories(legacy);
  std::ofstream(current) << "not a folder";
  LogCapture log{"types"};

  auto r = ensure_kestovan_data_home();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(static_cast<bool>(r.error()));

  log.clear();
  EXPECT_EQ(duskwell_home_dir(), legacy);
  EXPECT_EQ(duskwell_home_dir(), legacy);
  const std::string text = log.text();
  const std::string warning = "warning Could not rename ~/.duskwell to ~/.kestovan; using legacy ~/.duskwell error=";
  auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find(warning, first + 1), std::string::npos);
  EXPECT_TRUE(fs::is_directory(legacy));
}

TEST_F(DataHomeTest, FailedCreationReturnsLegacyPathWithoutLog) {
  // HOME is itself a file: the new folder cannot be created under it.
  fs::path file_home = dir.path() / "file";
  std::ofstream(file_home) << "x";
  EnvGuard h("HOME", file_home.string());
  LogCapture log{"types"};
  EXPECT_FALSE(ensure_kestovan_data_home().has_value());
  EXPECT_EQ(duskwell_home_dir(), file_home / ".duskwell");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace kestovan::types
