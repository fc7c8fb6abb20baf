#include "kestovan/kernel/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "atomic_write.hpp"
#include "kestovan/base/file.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

class ConfigFiles : public test::TempHomeTest {
 protected:
  fs::path dir() const { return root_.path() / "conf"; }
  fs::path config_path() const { return dir() / "config.toml"; }

  void write(const fs::path& rel, std::string_view text) const {
    const fs::path p = dir() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const fs::path& rel) const { return base::read_file(dir() / rel).value_or("<missing>"); }
  LoadedConfig load() const { return load_config_reported(config_path()); }

  test::TempDir root_;
};

// ---------------------------------------------------------------- includes

struct IncludeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // path under the config folder, text
  ConfigLoadStatus status;
  const char* reason;  // the include error, or "" when loaded
};

TEST_F(ConfigFiles, IncludeFailuresFallBackToTheRootFileAndNameTheirReason) {
  const std::vector<IncludeCase> cases = {
      {"absolute",
       {{"config.toml", "include = [\"/etc/x.toml\"]\nlanguage = \"root\"\n"}},
       ConfigLoadStatus::RootOnly,
       "Config include rejects absolute path: /etc/x.toml"},
      {"parent then name",
       {{"config.toml", "include = [\"../x.toml\"]\nlanguage = \"root\"\n"}},
       ConfigLoadStatus::RootOnly,
       "Config include rejects path traversal: ../x.toml"},
      {"parent in the middle",
       {{"config.toml", "include = [\"sub/../x.toml\"]\nlanguage = \"root\"\n"}, {"x.toml", ""}},
       ConfigLoadStatus::RootOnly,
       "Config include rejects path traversal: sub/../x.toml"},
      {"missing file",
       {{"config.toml", "include = [\"gone.toml\"]\nlanguage = \"root\"\n"}},
       ConfigLoadStatus::RootOnly,
       "Config include 'gone.toml' cannot be resolved: No such file or directory"},
      {"a folder",
       {{"config.toml", "include = [\".\"]\nlanguage = \"root\"\n"}},
       ConfigLoadStatus::RootOnly,
       "Failed to read config include '.': Is a directory"},
      {"unparsable include",
       {{"config.toml", "include = [\"bad.toml\"]\nlanguage = \"root\"\n"}, {"bad.toml", "= nope"}},
       ConfigLoadStatus::RootOnly,
       "Failed to parse config include 'bad.toml': "},
      {"cycle",
       {{"config.toml", "include = [\"a.toml\"]\nlanguage = \"root\"\n"},
        {"a.toml", "include = [\"b.toml\"]\nlog_level = \"a\"\n"},
        {"b.toml", "include = [\"a.toml\"]\n"}},
       ConfigLoadStatus::RootOnly,
       "Circular config include detected: a.toml"},
      {"listed twice",
       {{"config.toml", "include = [\"a.toml\", \"a.toml\"]\nlanguage = \"root\"\n"},
        {"a.toml", "log_level = \"a\"\n"}},
       ConfigLoadStatus::RootOnly,
       "Circular config include detected: a.toml"},
      {"reached through two parents",
       {{"config.toml", "include = [\"a.toml\", \"b.toml\"]\nlanguage = \"root\"\n"},
        {"a.toml", "include = [\"c.toml\"]\n"},
        {"b.toml", "include = [\"c.toml\"]\n"},
        {"c.toml", "log_level = \"c\"\n"}},
       ConfigLoadStatus::RootOnly,
       "Circular config include detected: c.toml"},
      {"the configuration file itself",
       {{"config.toml", "include = [\"config.toml\"]\nlanguage = \"root\"\n"}},
       ConfigLoadStatus::RootOnly,
       "Circular config include detected: config.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    for (const auto& [path, text] : c.files) write(path, text);
    LogCapture log("kernel");
    const LoadedConfig loaded = load();
    EXPECT_EQ(loaded.report.status, c.status);
    EXPECT_TRUE(loaded.report.reason.starts_with(c.reason)) << loaded.report.reason;
    EXPECT_FALSE(loaded.report.used_defaults());
    EXPECT_EQ(loaded.config.language, "root");
    EXPECT_EQ(loaded.config.log_level, "info");  // nothing of the includes, not even those read first
    EXPECT_TRUE(
        log.has(std::string("warning Config include resolution failed, using root config only error=") + c.reason));
  }
}

TEST_F(ConfigFiles, IncludesMergeUnderTheFileThatNamesThemLaterOnesWinning) {
  write("config.toml",
        "include = [\"a.toml\", \"b.toml\"]\nlanguage = \"root\"\n"
        "[web]\ncache_ttl_minutes = 5\n[approval]\nrequire_approval = [\"root_tool\"]\n");
  write("a.toml",
        "include = [\"sub/c.toml\"]\nlog_level = \"debug\"\nlanguage = \"a\"\napi_listen = \"127.0.0.1:1\"\n"
        "[web.fetch]\nmax_chars = 7\n[approval]\nrequire_approval = [\"a1\", \"a2\"]\n");
  write("b.toml", "log_level = \"trace\"\n");
  write("sub/c.toml", "api_listen = \"127.0.0.1:2\"\nmax_cron_jobs = 9\n");

  const LoadedConfig loaded = load();
  EXPECT_EQ(loaded.report.status, ConfigLoadStatus::Loaded);
  const auto& c = loaded.config;
  EXPECT_EQ(c.log_level, "trace");         // the later include over the earlier one
  EXPECT_EQ(c.language, "root");           // the including file over its includes
  EXPECT_EQ(c.api_listen, "127.0.0.1:1");  // an include over its own includes
  EXPECT_EQ(c.max_cron_jobs, 9u);          // nested include reached
  EXPECT_EQ(c.web.cache_ttl_minutes, 5u);  // tables merge key by key ...
  EXPECT_EQ(c.web.fetch.max_chars, 7u);
  EXPECT_EQ(c.approval.require_approval, std::vector<std::string>{"root_tool"});  // ... arrays are replaced
  EXPECT_TRUE(c.include.empty());
}

TEST_F(ConfigFiles, TenNestedLevelsLoadAndAnEleventhFails) {
  auto build_chain = [&](int levels) {
    fs::remove_all(dir());
    write("config.toml", "include = [\"l1.toml\"]\n");
    for (int i = 1; i <= levels; ++i) {
      std::string text = "log_level = \"level" + std::to_string(i) + "\"\n";
      if (i < levels) text = "include = [\"l" + std::to_string(i + 1) + ".toml\"]\n";
      write("l" + std::to_string(i) + ".toml", text);
    }
  };
  build_chain(10);
  auto ten = load();
  EXPECT_EQ(ten.report.status, ConfigLoadStatus::Loaded);
  EXPECT_EQ(ten.config.log_level, "level10");

  build_chain(11);
  auto eleven = load();
  EXPECT_EQ(eleven.report.status, ConfigLoadStatus::RootOnly);
  EXPECT_EQ(eleven.report.reason, "Config include depth exceeded maximum of 10");
}

TEST_F(ConfigFiles, ALinkThatLeadsOutOfTheFolderIsRefused) {
  const fs::path outside = root_.path() / "outside.toml";
  std::ofstream(outside) << "log_level = \"stolen\"\n";
  write("config.toml", "include = [\"link.toml\", \"inner.toml\"]\n");
  write("real/inner_target.toml", "language = \"linked\"\n");
  fs::create_symlink(outside, dir() / "link.toml");
  fs::create_symlink(dir() / "real/inner_target.toml", dir() / "inner.toml");
  auto out = load();
  EXPECT_EQ(out.report.status, ConfigLoadStatus::RootOnly);
  EXPECT_EQ(out.report.reason, "Config include 'link.toml' escapes config directory");

  // A link that stays inside is followed.
  write("config.toml", "include = [\"inner.toml\"]\n");
  auto in = load();
  EXPECT_EQ(in.report.status, ConfigLoadStatus::Loaded);
  EXPECT_EQ(in.config.language, "linked");
}

TEST_F(ConfigFiles, AnIncludeThatIsNotAListIsDropped) {
  write("config.toml", "config_schema_version = 1\ninclude = \"a.toml\"\nlanguage = \"root\"\n");
  auto loaded = load();
  EXPECT_EQ(loaded.report.status, ConfigLoadStatus::Loaded);
  EXPECT_EQ(loaded.config.language, "root");
}

// ---------------------------------------------------------------- failures, repair, moves

TEST_F(ConfigFiles, EveryFailedLoadGivesTheDefaultsNamesItsReasonAndLeavesTheFile) {
  struct Case {
    const char* name;
    std::string text;
    ConfigLoadStatus status;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", std::string("language = \"\xff\"\n"), ConfigLoadStatus::Unreadable,
       "warning Failed to read config file, using defaults error=stream did not contain valid UTF-8 path="},
      {"not TOML", "language = \n", ConfigLoadStatus::Unparsable,
       "warning Failed to parse config, using defaults error="},
      {"does not fit", "max_cron_jobs = \"many\"\n", ConfigLoadStatus::DoesNotFit,
       "warning Failed to deserialize merged config, using defaults error=invalid type: string \"many\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("config.toml", c.text);
    LogCapture log("kernel");
    auto loaded = load();
    EXPECT_EQ(loaded.report.status, c.status);
    EXPECT_TRUE(loaded.report.used_defaults());
    EXPECT_FALSE(loaded.report.reason.empty());
    EXPECT_EQ(loaded.config.config_schema_version, 1u);
    EXPECT_EQ(loaded.config.max_cron_jobs, 500u);
    EXPECT_TRUE(log.has(c.log_line)) << log.text();
    EXPECT_EQ(read("config.toml"), c.text);  // not even the schema version is written
  }

  fs::remove(config_path());
  LogCapture log("kernel");
  auto missing = load();
  EXPECT_EQ(missing.report.status, ConfigLoadStatus::Missing);
  EXPECT_TRUE(log.has("info Config file not found, using defaults path=" + config_path().string()));
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(ConfigFiles, TheRepairIsWrittenBackBeforeParsing) {
  const std::string broken =
      "config_schema_version = 1\r\n[[mcp_servers]]\r\nname = \"plix\"\r\n"
      "env = [\"A\", \"B\"]\r\n  \"B\",\r\n]\r\n[mcp_servers.transport]\r\ntype = \"stdio\"\r\ncommand = \"plix\"\r\n";
  write("config.toml", broken);
  LogCapture log("kernel");
  auto loaded = load();
  EXPECT_EQ(loaded.report.status, ConfigLoadStatus::Loaded) << loaded.report.reason;
  ASSERT_EQ(loaded.config.mcp_servers.size(), 1u);
  EXPECT_EQ(loaded.config.mcp_servers[0].env, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(read("config.toml"),
            "config_schema_version = 1\n[[mcp_servers]]\nname = \"plix\"\nenv = [\"A\", \"B\"]\n"
            "[mcp_servers.transport]\ntype = \"stdio\"\ncommand = \"plix\"\n");
  EXPECT_TRUE(
      log.has("info Repaired stale MCP env array fragments in config.toml (invalid TOML from older PLIX "
              "bootstrap) path="));
}

TEST_F(ConfigFiles, MisplacedApiKeysMoveToTheRootWhereTheRootLacksThem) {
  write("config.toml",
        "config_schema_version = 1\nlog_level = \"warn\"\n"
        "[api]\napi_listen = \"0.0.0.0:9\"\nlog_level = \"debug\"\napi_key = \"k\"\n");
  LogCapture log("kernel");
  auto c = load().config;
  EXPECT_EQ(c.api_listen, "0.0.0.0:9");
  EXPECT_EQ(c.api_key, "k");
  EXPECT_EQ(c.log_level, "warn");  // a root value always wins
  EXPECT_EQ(log.count("info Migrating misplaced config field from [api] to root level key="), 2u);
  EXPECT_TRUE(log.has("info Migrating misplaced config field from [api] to root level key=api_key"));
  EXPECT_TRUE(log.has("info Migrating misplaced config field from [api] to root level key=api_listen"));
}

TEST_F(ConfigFiles, VersionZeroIsMigratedAndWrittenVersionOneIsNeverRewritten) {
  write("config.toml",
        "# my settings\n[default_model]\nprovider = \"openrouter\"\nmodel = \"  elephant-alpha \"\n"
        "api_key_env = \"OPENROUTER_API_KEY\"\n");
  LogCapture log("kernel");
  auto migrated = load().config;
  EXPECT_EQ(migrated.default_model.model, "nvidia/nemotron-3-super-120b-a12b:free");
  EXPECT_EQ(migrated.config_schema_version, 1u);
  EXPECT_TRUE(
      log.has("info Migrating legacy OpenRouter default model to current bundled default old=elephant-alpha "
              "new=nvidia/nemotron-3-super-120b-a12b:free"));
  EXPECT_TRUE(log.has("info Updated config.toml schema version path=" + config_path().string() + " from=0 to=1"));
  const std::string rewritten = read("config.toml");
  EXPECT_EQ(rewritten.find("# my settings"), std::string::npos);  // comments do not survive the rewrite
  auto again = base::parse_toml(rewritten);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("config_schema_version")->uint_value, 1u);
  EXPECT_EQ(again->find("default_model")->find("model")->text, "  elephant-alpha ");  // the file keeps the old text

  log.clear();
  const std::string before = read("config.toml");
  auto stable = load().config;
  EXPECT_EQ(read("config.toml"), before);
  EXPECT_FALSE(log.has("info Updated config.toml schema version"));
  EXPECT_EQ(stable.default_model.model, "  elephant-alpha ");  // no migration at version 1

  write("config.toml", "config_schema_version = 5\n");
  log.clear();
  EXPECT_EQ(load().config.config_schema_version, 5u);
  EXPECT_TRUE(log.has("warning config.toml schema version is newer than this binary; newer keys may be ignored file=" +
                      config_path().string() + " on_disk=5 binary=1"));
  EXPECT_EQ(read("config.toml"), "config_schema_version = 5\n");
}

TEST_F(ConfigFiles, TheLegacyModelIsOnlyReplacedForTheExactProvider) {
  write("config.toml", "[default_model]\nprovider = \"OpenRouter\"\nmodel = \"elephant-alpha\"\n");
  EXPECT_EQ(load().config.default_model.model, "elephant-alpha");
}

TEST_F(ConfigFiles, AnEmptyFileGetsTheSchemaVersionAsItsOnlyKey) {
  write("config.toml", "");
  auto c = load().config;
  EXPECT_EQ(c.config_schema_version, 1u);
  EXPECT_EQ(read("config.toml"), "config_schema_version = 1\n");
}

TEST_F(ConfigFiles, PartialRewriteReadsTheRootTableOnly) {
  EXPECT_TRUE(parse_config_toml_file(config_path())->entries.empty());  // missing
  write("config.toml", "  \n\t\n");
  EXPECT_TRUE(parse_config_toml_file(config_path())->entries.empty());  // blank
  write("config.toml", "include = [\"a.toml\"]\nlanguage = \"x\"\n");
  auto table = parse_config_toml_file(config_path());
  ASSERT_TRUE(table);
  EXPECT_EQ(table->find("language")->text, "x");
  EXPECT_NE(table->find("include"), nullptr);
  write("config.toml", "language = [\n");
  auto bad = parse_config_toml_file(config_path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ConfigFileError::Kind::Toml);

  write("config.toml", "x = [\n");
  auto persisted = persist_config_schema_version_line(config_path(), 1);
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error().kind, ConfigFileError::Kind::InvalidData);
  EXPECT_TRUE(persisted.error().message.starts_with("config.toml is not valid TOML: "));
}

TEST_F(ConfigFiles, DesktopDefaultsSetTheOpenRouterModelAndOneFallback) {
  auto c = types::KernelConfig::defaults();
  c.default_model.base_url = "http://x";
  c.fallback_providers.resize(3);
  apply_desktop_bundled_llm_defaults(c);
  EXPECT_EQ(c.default_model.provider, "openrouter");
  EXPECT_EQ(c.default_model.model, "nvidia/nemotron-3-super-120b-a12b:free");
  EXPECT_EQ(c.default_model.api_key_env, "OPENROUTER_API_KEY");
  EXPECT_FALSE(c.default_model.base_url);
  ASSERT_EQ(c.fallback_providers.size(), 1u);
  EXPECT_EQ(c.fallback_providers[0].model, "meta-llama/llama-3.1-8b-instruct:free");
  EXPECT_EQ(c.fallback_providers[0].api_key_env, "");
}

// ---------------------------------------------------------------- atomic write

int failing_rename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(ConfigFiles, AFailedRenameLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old_text = "language = \"old\"\n# exactly as it was\n";
  write("config.toml", old_text);
  auto r = detail::atomic_write_with(config_path(), "language = \"new\"\n", &failing_rename);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(EXDEV, std::generic_category()));
  EXPECT_EQ(read("config.toml"), old_text);
  EXPECT_FALSE(fs::exists(dir() / "config.toml.tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, AtomicWriteCreatesFoldersAndLeavesOnlyTheTarget) {
  const fs::path target = dir() / "deep" / "er" / "config.toml";
  ASSERT_TRUE(atomic_write(target, "a = 1\n"));
  EXPECT_EQ(base::read_file(target).value(), "a = 1\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(detail::atomic_write_temp_path(dir() / "config"), dir() / "config.toml.tmp");
}

// A config.toml the user made private (it may hold the API key) stays so when the kernel
// writes it back, whatever the umask; a stale temporary file lends the rewrite no mode.
TEST_F(ConfigFiles, AWriteBackKeepsAStricterMode) {
  write("config.toml", "api_key = \"secret\"\n");
  ::chmod(config_path().c_str(), 0600);
  write("config.toml.tmp", "stale");
  ::chmod((dir() / "config.toml.tmp").c_str(), 0666);
  const mode_t old_mask = ::umask(022);
  auto written = atomic_write(config_path(), "api_key = \"secret\"\nconfig_schema_version = 1\n");
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(config_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir() / "config.toml.tmp"));
}

TEST_F(ConfigFiles, AWriterKilledMidRewriteLeavesTheOldOrTheNewFile) {
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  write("config.toml", a);
  for (int round = 0; round < 5; ++round) {
    const auto child = test::spawn_with_stdout_pipe(KESTOVAN_CONFIG_WRITER, {config_path().string()});
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    char ready[8] = {};
    ASSERT_GT(::read(child.out, ready, sizeof ready), 0);
    ::close(child.out);
    // The kill lands at a different point of the writes each round: the delay is the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = read("config.toml");
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace kestovan::kernel
