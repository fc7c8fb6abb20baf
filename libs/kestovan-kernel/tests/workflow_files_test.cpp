#include "kestovan/kernel/workflow_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "kernel_fixture.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/workflow/engine.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;

// Reads {"id", "name"} the way the engine's reader would, keeping the last text per id.
class RecordingSink : public WorkflowFileSink {
 public:
  boost::asio::awaitable<std::expected<Registered, std::string>> register_workflow_json(std::string text) override {
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string())
      co_return std::unexpected(std::string("missing field `id`"));
    Registered r;
    r.id = v["id"].get<std::string>();
    r.name = v.value("name", "");
    registered[r.id] = text;
    co_return r;
  }
  std::map<std::string, std::string> registered;  // read once the loading has ended
};

void write_workflow(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(WorkflowFiles, OnlyLowerCaseJsonExtensions) {
  const std::vector<std::pair<std::string, bool>> names = {{"a.json", true}, {"a.b.json", true}, {"a.JSON", false},
                                                           {".json", false}, {"json", false},    {"a.json.bak", false}};
  for (const auto& [name, want] : names) EXPECT_EQ(is_workflow_file_name(name), want) << name;
}

TEST(WorkflowFiles, ValidFilesRegisterAndBadOnesWarnOnce) {
  test::TempDir dir;
  write_workflow(dir / "a.json", R"({"id":"w1","name":"first"})");
  write_workflow(dir / "a.b.json", R"({"id":"w2","name":"second"})");
  write_workflow(dir / "upper.JSON", R"({"id":"w3","name":"ignored"})");
  write_workflow(dir / ".json", R"({"id":"w4","name":"ignored"})");
  write_workflow(dir / "broken.json", "{not json");
  write_workflow(dir / "latin1.json", "{\"id\":\"w5\",\"name\":\"caf\xe9\"}");
  fs::create_directories(dir / "sub");
  write_workflow(dir / "sub" / "c.json", R"({"id":"w6","name":"nested"})");

  test::LogCapture logs("kernel");
  RecordingSink sink;
  test::run(auto_load_workflow_files(dir.path(), sink));
  EXPECT_EQ(sink.registered.size(), 2u);
  EXPECT_TRUE(sink.registered.contains("w1"));
  EXPECT_TRUE(sink.registered.contains("w2"));
  EXPECT_EQ(logs.count("info Auto-loaded workflow path="), 2u);
  EXPECT_TRUE(logs.has("info Auto-loaded workflow path=" + (dir / "a.json").string() + " id=w1 name=first"));
  EXPECT_TRUE(logs.has("warning Invalid workflow JSON, skipping path=" + (dir / "broken.json").string() +
                       " error=missing field `id`"));
  EXPECT_TRUE(logs.has("warning Failed to read workflow file path=" + (dir / "latin1.json").string()));
  EXPECT_TRUE(logs.has("info Auto-loaded 2 workflow(s) from " + dir.path().string()));
}

TEST(WorkflowFiles, SameIdTwiceKeepsTheLaterAndEmptyFoldersStayQuiet) {
  test::TempDir dir;
  write_workflow(dir / "one.json", R"({"id":"dup","name":"one"})");
  write_workflow(dir / "two.json", R"({"id":"dup","name":"two"})");
  RecordingSink sink;
  EXPECT_EQ(test::run(load_workflows_from_dir(dir.path(), sink)), 2u);
  EXPECT_EQ(sink.registered.size(), 1u);

  test::TempDir empty;
  test::LogCapture logs("kernel");
  test::run(auto_load_workflow_files(empty.path(), sink));
  test::run(auto_load_workflow_files(empty / "missing", sink));
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

// The fixture folder: a.json valid, b.JSON and c.txt not workflow files, d.json broken, and
// e.json and f.json with one id. Copied in reverse name order, so listing order cannot help.
fs::path copy_fixture_workflows(const fs::path& to) {
  const fs::path from = fs::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / "workflows";
  fs::create_directories(to);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(from)) files.push_back(e.path());
  std::sort(files.rbegin(), files.rend());
  for (const auto& f : files) fs::copy_file(f, to / f.filename());
  return to;
}

TEST(WorkflowFiles, TheEngineRegistersAFolderInFileNameOrder) {
  test::TempDir dir;
  const fs::path folder = copy_fixture_workflows(dir / "workflows");
  auto engine = std::make_shared<workflow::WorkflowEngine>();
  auto sink = workflow_file_sink_for(engine);
  test::LogCapture logs("kernel");
  test::run(auto_load_workflow_files(folder, *sink));
  EXPECT_TRUE(logs.has("info Auto-loaded 3 workflow(s) from " + folder.string())) << logs.text();
  EXPECT_EQ(logs.count("warning Invalid workflow JSON, skipping path=" + (folder / "d.json").string() + " error="), 1u);
  EXPECT_EQ(logs.count("warning"), 1u) << logs.text();
  EXPECT_TRUE(logs.has("info Auto-loaded workflow path=" + (folder / "a.json").string() +
                       " id=0a0a0a0a-1111-4222-8333-444444444444 name=Daily digest"));
  ASSERT_EQ(engine->list_workflows().size(), 2u);
  auto twice = engine->get_workflow(*workflow::WorkflowId::from_str("0b0b0b0b-1111-4222-8333-444444444444"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->name, "second of two");
  EXPECT_EQ(engine->get_workflow(*workflow::WorkflowId::from_str("0a0a0a0a-1111-4222-8333-444444444444"))->steps.size(),
            1u);
}

class KernelWorkflowFiles : public testing::KernelTest {};

TEST_F(KernelWorkflowFiles, BackgroundStartLoadsTheFilesIntoTheKernelsEngine) {
  auto k = boot();
  ASSERT_TRUE(k);
  const fs::path dir = copy_fixture_workflows(k->config().home_dir / "workflows");
  test::LogCapture logs("kernel");
  testing::Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(testing::eventually([&] { return logs.has("info Auto-loaded 3 workflow(s) from " + dir.string()); }));
  EXPECT_EQ(k->workflow_engine().list_workflows().size(), 2u);
  EXPECT_FALSE(logs.has("info workflow files: not available"));
  k->shutdown();
}

TEST_F(KernelWorkflowFiles, BackgroundStartLoadsTheWorkflowsFolderIntoTheEngine) {
  auto k = boot();
  ASSERT_TRUE(k);
  const fs::path dir = k->config().home_dir / "workflows";
  fs::create_directories(dir);
  write_workflow(dir / "daily.json", R"({"id":"daily","name":"Daily"})");
  auto sink = std::make_shared<RecordingSink>();
  k->set_workflow_file_sink(sink);
  test::LogCapture logs("kernel");
  testing::Runtime runtime;
  k->start_background_agents(runtime.executor());
  ASSERT_TRUE(testing::eventually([&] { return logs.has("info Auto-loaded 1 workflow(s) from " + dir.string()); }));
  EXPECT_TRUE(sink->registered.contains("daily"));
  k->shutdown();
}

}  // namespace
}  // namespace kestovan::kernel
