#include "kestovan/kernel/skill_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;

// A workspace six levels below a folder that also holds the data home, with a ".kestovan" at
// most levels between: trusted ones, one open to everybody, one group-writable "skills", a
// link to a trusted one, a file where a folder should be and, when the tests run as root, one
// of another user.
class ProjectLocalSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = dir.path();
    data_home = root / ".kestovan";
    project = root / "p";
    workspace = project / "q" / "r" / "s" / "t" / "ws";
    fs::create_directories(workspace);
    make(data_home / "skills");                    // the data home itself: the user's skills
    make(data_home / ".kestovan" / "skills");      // inside the data home, not a project
    make(project / ".kestovan" / "skills");        // trusted
    make(project / ".kestovan" / "droids");        // trusted
    make(project / "q" / ".kestovan" / "skills");  // its ".kestovan" is open to everybody
    fs::permissions(project / "q" / ".kestovan", fs::perms::all);
    fs::create_directory_symlink(project / ".kestovan", project / "q" / "r" / ".kestovan");
    make(project / "q" / "r" / "s" / ".kestovan" / "skills");  // group may write its "skills"
    fs::permissions(project / "q" / "r" / "s" / ".kestovan" / "skills", fs::perms::group_write, fs::perm_options::add);
    make(project / "q" / "r" / "s" / "t" / ".kestovan" / "skills");  // another user's, when we can make one
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown((project / "q" / "r" / "s" / "t" / ".kestovan").c_str(), 65534, 65534), 0);
    }
    make(workspace / ".kestovan" / "droids");  // trusted, beside a file named "skills"
    std::ofstream(workspace / ".kestovan" / "skills") << "not a folder";
  }
  // A ".kestovan/<kind>" folder, both levels closed to writers other than us, whatever the umask.
  static void make(const fs::path& p) {
    fs::create_directories(p);
    for (const fs::path& at : {p, p.parent_path()})
      fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  static LoadedSkill skill(std::string name, fs::path path) {
    LoadedSkill s;
    s.name = std::move(name);
    s.path = std::move(path);
    return s;
  }

  test::TempDir dir;
  fs::path data_home, project, workspace;
};

TEST_F(ProjectLocalSkills, OnlyTrustedFoldersAroundTheWorkspaceAreFoundNearestFirst) {
  std::vector<fs::path> expected = {workspace / ".kestovan" / "droids", project / ".kestovan" / "skills",
                                    project / ".kestovan" / "droids"};
  if (::geteuid() != 0) expected.insert(expected.begin() + 1, project / "q" / "r" / "s" / "t" / ".kestovan" / "skills");
  EXPECT_EQ(SkillRegistry::discover_project_local_dirs(workspace, data_home), expected);
  // A trailing separator names the same folder.
  EXPECT_EQ(SkillRegistry::discover_project_local_dirs(workspace.string() + "/", data_home), expected);

  // Without the data home to pass over, its folder is found like any project's.
  auto unguarded = SkillRegistry::discover_project_local_dirs(workspace, fs::path());
  EXPECT_EQ(unguarded.back(), data_home / "skills");

  // A workspace inside the data home, as the default ones are: neither the data home nor the
  // ".kestovan" in it counts as a project.
  const fs::path inner = data_home / "workspaces" / "agent";
  fs::create_directories(inner);
  EXPECT_TRUE(SkillRegistry::discover_project_local_dirs(inner, data_home).empty());
  EXPECT_EQ(SkillRegistry::discover_project_local_dirs(inner, fs::path()),
            (std::vector<fs::path>{data_home / ".kestovan" / "skills", data_home / "skills"}));
  // Reached through a link, the data home is still told by what it is, not by its name.
  const fs::path alias = dir.path() / "alias";
  fs::create_directory_symlink(dir.path(), alias);
  EXPECT_TRUE(
      SkillRegistry::discover_project_local_dirs(alias / ".kestovan" / "workspaces" / "agent", data_home).empty());
}

TEST_F(ProjectLocalSkills, LoadingNamesTheSkillsInTrustedFoldersOnceAndPassesAFrozenRefusalOn) {
  SkillRegistry reg(data_home / "skills");
  reg.add(skill("near", workspace / ".kestovan" / "droids" / "near"));
  reg.add(skill("far", project / ".kestovan" / "skills" / "far"));
  reg.add(skill("open", project / "q" / ".kestovan" / "skills" / "open"));
  reg.add(skill("mine", data_home / "skills" / "mine"));
  reg.add(skill("sibling", project / ".kestovan" / "skills-old" / "sibling"));
  reg.add(skill("bundled", fs::path()));

  auto loaded = reg.load_project_local_skills(workspace, data_home);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->first, 0u);
  EXPECT_EQ(loaded->second, (std::vector<std::string>{"near", "far"}));

  SkillRegistry frozen = reg.snapshot();
  frozen.freeze();
  auto refused = frozen.load_project_local_skills(workspace, data_home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Skill registry is frozen (Stable mode)");
  // No project-local folder, nothing to refuse.
  const fs::path bare = dir.path() / "elsewhere";
  fs::create_directories(bare);
  auto none = frozen.load_project_local_skills(bare, data_home);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->second.empty());
}

// Each turn loads its workspace's skill folder into a fresh snapshot; a folder seen empty is
// taken as empty while its stamp holds, so a skill made in it must still reach the next turn.
TEST(WorkspaceSkillFolder, ASkillMadeInAFolderSeenEmptyReachesTheNextLoad) {
  test::TempDir dir;
  const fs::path skills = dir.path() / "ws" / "skills";
  fs::create_directories(skills);
  // Past the few clock ticks in which a stamp can still be shared by a later state.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const SkillRegistry base(dir.path() / "user-skills");
  for (int turn = 0; turn < 2; ++turn) {
    SkillRegistry snapshot = base.snapshot();
    auto loaded = snapshot.load_workspace_skills(skills);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, 0u);
    EXPECT_EQ(snapshot.revision(), base.revision());
  }

  const fs::path echoer = skills / "echoer";
  fs::create_directories(echoer);
  std::ofstream(echoer / "skill.toml") << R"([skill]
name = "echoer"
[runtime]
type = "shell"
entry = "run.sh"
)";
  SkillRegistry next = base.snapshot();
  auto loaded = next.load_workspace_skills(skills);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, 1u);
  ASSERT_TRUE(next.skills().contains("echoer"));
  EXPECT_EQ(next.skills().at("echoer").origin, SkillOrigin::Workspace);

  // Emptied again, and a frozen registry still refuses before looking.
  fs::remove_all(echoer);
  SkillRegistry after = base.snapshot();
  EXPECT_EQ(after.load_workspace_skills(skills).value_or(99), 0u);
  after.freeze();
  EXPECT_FALSE(after.load_workspace_skills(skills));
}

}  // namespace
}  // namespace kestovan::kernel
