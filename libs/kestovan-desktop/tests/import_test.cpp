// Importing an agent manifest or a skill file through the file dialog.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/desktop/support.hpp"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

struct Import : ::testing::Test {
  kestovan::test::TempDir dir;
  std::unique_ptr<test::HeadlessDesktop> desk;
  fs::path home;
  void SetUp() override {
    desk = std::make_unique<test::HeadlessDesktop>(dir.path());
    desk->manage();  // the sidecar form: no kernel in this process
    home = desk->shell().home();
  }
  std::expected<std::string, std::string> import_agent(const nlohmann::json& answer) {
    auto result = std::async(std::launch::async, [&] { return import_agent_toml(desk->shell()); });
    desk->answer_dialog(answer);
    return result.get();
  }
};

TEST_F(Import, AgentManifestsAreCheckedBeforeAnythingIsWritten) {
  std::ofstream(dir / "slash.toml") << "name = \"../../etc\"\n";
  std::ofstream(dir / "dots.toml") << "name = \"..\"\n";
  std::ofstream(dir / "bad.toml") << "name = [\n";
  struct Case {
    nlohmann::json answer;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {nullptr, "No file selected"},
      {(dir / "missing.toml").string(), "Failed to read file: "},
      {(dir / "bad.toml").string(), "Invalid agent manifest: "},
      {(dir / "slash.toml").string(), "Invalid agent manifest: "},
      {(dir / "dots.toml").string(), "Invalid agent manifest: "},
  };
  for (const auto& c : cases) {
    auto r = import_agent(c.answer);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_FALSE(fs::exists(home / "agents"));
  EXPECT_FALSE(fs::exists(dir / "etc"));
}

TEST_F(Import, AnAgentIsNeverReplaced) {
  const std::string manifest = "name = \"helper\"\n# kept as written\n";
  std::ofstream(dir / "helper.toml") << manifest;
  auto first = import_agent((dir / "helper.toml").string());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), kKernelUnavailable);  // written, but no kernel here to spawn it
  EXPECT_EQ(*base::read_file(home / "agents" / "helper" / "agent.toml"), manifest);

  std::ofstream(dir / "helper.toml") << "name = \"helper\"\ndescription = \"other\"\n";
  auto second = import_agent((dir / "helper.toml").string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "An agent named \"helper\" already exists; nothing was imported");
  EXPECT_EQ(*base::read_file(home / "agents" / "helper" / "agent.toml"), manifest);
}

TEST_F(Import, SkillFilesAreCopiedUnderTheirName) {
  std::ofstream(dir / "web.md") << "# skill";
  auto result = std::async(std::launch::async, [&] { return import_skill_file(desk->shell()); });
  auto dialogs = [&] {
    for (;;) {
      auto d = desk->state()["dialogs"];
      if (!d.empty()) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }();
  EXPECT_EQ(dialogs[0]["title"], "Import Skill File");
  EXPECT_EQ(dialogs[0]["message"], "Skill files (md,toml,py,js,wasm)");
  desk->control({{"op", "answer_dialog"}, {"id", dialogs[0]["id"]}, {"answer", (dir / "web.md").string()}});
  auto r = result.get();
  EXPECT_EQ(r.error(), kKernelUnavailable);
  EXPECT_EQ(*base::read_file(home / "skills" / "web.md"), "# skill");
}

}  // namespace
}  // namespace kestovan::desktop
