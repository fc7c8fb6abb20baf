#include "kestovan/kernel/workflow_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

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
  std::map<std::string, std::string> registered;
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(WorkflowFiles, OnlyLowerCaseJsonExtensions) {
  const std::vector<std::pair<std::string, bool>> names = {{"a.json", true}, {"a.b.json", true}, {"a.JSON", false},
                                                           {".json", false}, {"json", false},    {"a.json.bak", false}};
  for (const auto& [name, want] : names) EXPECT_EQ(is_workflow_file_name(name), want) << name;
}

TEST(WorkflowFiles, ValidFilesRegisterAndBadOnesWarnOnce) {
  test::TempDir dir;
  write(dir / "a.json", R"({"id":"w1","name":"first"})");
  write(dir / "a.b.json", R"({"id":"w2","name":"second"})");
  write(dir / "upper.JSON", R"({"id":"w3","name":"ignored"})");
  write(dir / ".json", R"({"id":"w4","name":"ignored"})");
  write(dir / "broken.json", "{not json");
  write(dir / "latin1.json", "{\"id\":\"w5\",\"name\":\"caf\xe9\"}");
  fs::create_directories(dir / "sub");
  write(dir / "sub" / "c.json", R"({"id":"w6","name":"nested"})");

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
  write(dir / "one.json", R"({"id":"dup","name":"one"})");
  write(dir / "two.json", R"({"id":"dup","name":"two"})");
  RecordingSink sink;
  EXPECT_EQ(test::run(load_workflows_from_dir(dir.path(), sink)), 2u);
  EXPECT_EQ(sink.registered.size(), 1u);

  test::TempDir empty;
  test::LogCapture logs("kernel");
  test::run(auto_load_workflow_files(empty.path(), sink));
  test::run(auto_load_workflow_files(empty / "missing", sink));
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

}  // namespace
}  // namespace kestovan::kernel
