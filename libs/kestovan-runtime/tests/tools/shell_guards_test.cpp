#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/process_manager.hpp"
#include "kestovan/runtime/tools/process_tools.hpp"
#include "kestovan/runtime/tools/shell_argv_guard.hpp"
#include "kestovan/runtime/tools/shell_guard_metrics.hpp"
#include "kestovan/runtime/tools/shell_job_guard.hpp"
#include "kestovan/runtime/tools/shell_port_preflight.hpp"
#include "kestovan/runtime/tools/shell_words.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_test_util.hpp"

namespace kestovan::runtime::tools {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(ShellWords, SplitsLikeAPosixShellWithoutExpanding) {
  const std::vector<std::pair<std::string, std::optional<Words>>> cases = {
      {"ls -la 'my dir'", Words{"ls", "-la", "my dir"}},
      {"  \t\n ", Words{}},
      {"echo 'unclosed", std::nullopt},
      {"echo \"unclosed", std::nullopt},
      {"trailing\\", std::nullopt},
      {"a\\ b \\$HOME", Words{"a b", "$HOME"}},
      {R"("a\$b\"c\\d\e`")", Words{R"(a$b"c\d\e`)"}},
      {R"(x"y"'z' '' "")", Words{"xyz", "", ""}},
      {"echo a # a comment\nls", Words{"echo", "a", "ls"}},
      {"a#b ''#c", Words{"a#b", "#c"}},
      {"line\\\ncont \"in\\\nside\"", Words{"linecont", "inside"}},
      {"echo $HOME *.txt ~/x", Words{"echo", "$HOME", "*.txt", "~/x"}},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(split_shell_words(command), expected) << command;
}

TEST(ShellJobGuard, RefusesDetachingAndBackgrounding) {
  struct Case {
    std::string command;
    bool argv_form;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nohup python server.py", false, true},
      {"nohup python server.py", true, true},
      {"/usr/bin/nohup sleep 9", false, true},
      {"make && nohup run", false, true},
      {"make&&disown", false, true},
      {"a || nohup b", false, true},
      {"NOHUP sleep 9", false, true},
      {"echo 'nohup'", true, false},
      {"nohupper x", true, false},
      {"sleep 10 &", false, false},
      {"sleep 10 &", true, true},
      {"sleep 10&", true, true},
      {"sleep 1\t&", true, true},
      {"cmd 2>&1", true, false},
      {"cmd >&2", true, false},
      {"a && b", true, false},
      {"cmd &> log", true, true},
      {"a&b", true, false},
      {"echo '&'", true, true},
      {"echo ';' x", true, true},
      {"echo 'unbalanced &x", true, false},
      {"&", true, true},
  };
  for (const auto& c : cases) {
    auto r = preflight_shell_job_control(c.command, c.argv_form);
    EXPECT_EQ(r.has_value(), c.refused) << c.command << " argv=" << c.argv_form;
    if (r) {
      EXPECT_EQ(*r,
                "shell_exec cannot run shell job-control or background syntax (nohup/disown, or `&` for "
                "backgrounding). Use `process_start` with `command` + `args` and optional `cwd`, then `process_poll` "
                "/ `process_kill`.");
    }
  }
  EXPECT_EQ(strip_quoted_regions("a'bé'\"c'd\"e"),
            "a    "
            "     e");
}

TEST(ShellPortPreflight, FindsTheServersPorts) {
  using P = std::vector<std::uint16_t>;
  const std::vector<std::pair<std::string, P>> cases = {
      {"ls -la", {}},
      {"uvicorn app:app", {}},
      {"vite build", {}},
      {"python3 -m http.server", {8000}},
      {"python3 -m http.server 9000", {9000}},
      {"python3 -m http.server --bind 0.0.0.0 9000", {8000}},
      {"flask run", {5000}},
      {"flask run -p 5001", {5001}},
      {"flask run --port=5001", {5001}},
      {"python manage.py runserver 0.0.0.0:8001", {8001}},
      {"python manage.py runserver 8001", {8000}},
      {"PORT=3000 npm start", {3000}},
      {"port=3000 npm start", {}},
      {"node server.js --url http://localhost:8080/x", {8080}},
      {"node server.js --url xlocalhost:8080", {}},
      {"npm start -p 80", {80}},
      {"npm start -p 7 --port 123456 --port 70000", {}},
      {"node server.js --port 8080 PORT=8080 --port 9090", {8080, 9090}},
      {"echo 'flask run'", {5000}},
      {"cargo run --port 9000", {}},
      {"cargo run server --port 9000", {9000}},
  };
  for (const auto& [command, ports] : cases) EXPECT_EQ(shell_listen_ports(command), ports) << command;

  // A port this test listens on is reported busy, with the next one suggested.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string next = std::to_string(ntohs(addr.sin_port) + 1);
  auto refusal = preflight_shell_listen_ports("python3 -m http.server " + port);
  ::close(fd);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "Port " + port +
                          " appears to already be in use on 127.0.0.1 (runtime preflight bind check). Another process "
                          "is likely listening. Choose a free port (e.g. " +
                          next + "), stop the other service, or probe first: `lsof -nP -iTCP:" + port +
                          " -sTCP:LISTEN` (macOS/Linux) / `netstat -ano | findstr :" + port +
                          "` (Windows cmd). If you did not intend to start a server, avoid auto-binding dev servers "
                          "unless the user asked.");
  EXPECT_FALSE(preflight_shell_listen_ports("python3 -m http.server " + port));
}

TEST(SubprocessSandbox, MetacharacterClassesInOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ls 2>&1", "I/O redirection"},
      {"echo ${HOME}", "${} variable expansion"},
      {"echo $(id)", "$() command substitution"},
      {"`a`;", "backtick command substitution"},
      {"a; b", "semicolon command chaining"},
      {"a | b", "pipe operator"},
      {"a{b", "brace expansion"},
      {"a\rb", "embedded newline"},
      {std::string("a\0b", 3), "null byte"},
      {"a && b", "ampersand operator"},
      {"echo $HOME $$ 'q' \"*\" ? ~ ! (x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [command, label] : cases) EXPECT_EQ(contains_shell_metacharacters(command), label) << command;
}

std::string not_listed(const std::string& name) {
  return "Command '" + name +
         "' is not in the exec allowlist. Add it to exec_policy.allowed_commands or exec_policy.safe_bins.";
}

TEST(SubprocessSandbox, AllowlistModeAdmitsOnlyListedPrograms) {
  types::ExecPolicy policy;
  policy.mode = types::ExecSecurityMode::Deny;
  EXPECT_EQ(validate_command_allowlist("", policy), "Shell execution is disabled (exec_policy.mode = deny)");
  policy.mode = types::ExecSecurityMode::Full;
  EXPECT_EQ(validate_command_allowlist("make && rm -rf build", policy), std::nullopt);

  policy.mode = types::ExecSecurityMode::Allowlist;
  policy.safe_bins = {"ls"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> only_ls = {
      {"ls -la", std::nullopt},
      {"/bin/ls -la", std::nullopt},
      {"   ", std::nullopt},
      {"LS", not_listed("LS")},
      {"FOO=1 ls", not_listed("FOO=1")},
      {"C:\\tools\\ls.exe", not_listed("ls.exe")},
      {"ls | wc", "Command blocked: contains pipe operator. Shell metacharacters are not allowed in Allowlist mode."},
      {"echo 'a;b'",
       "Command blocked: contains semicolon command chaining. Shell metacharacters are not allowed in Allowlist mode."},
  };
  for (const auto& [command, refusal] : only_ls)
    EXPECT_EQ(validate_command_allowlist(command, policy), refusal) << command;

  // With the default programs: what a listed program would start or write is checked too.
  policy.safe_bins = types::default_safe_bins();
  auto blocked = [](std::string what) { return "Command blocked: " + what + " is not allowed in Allowlist mode."; };
  const std::string awk = blocked("`awk` with system(), getline, pipes, redirection or a program file");
  const std::string sed = blocked("`sed -i`, `sed -f` or the sed e and w commands");
  const std::vector<std::pair<std::string, std::optional<std::string>>> forms = {
      {"env", std::nullopt},
      {"env FOO=1 -u HOME ls -la", std::nullopt},
      {"env rm -rf x", not_listed("rm")},
      {"env -- env bash", not_listed("bash")},
      {"env -S 'rm x'", blocked("`env -S`")},
      {"xargs", std::nullopt},
      {"xargs -n 1 ls", std::nullopt},
      {"xargs -I X rm X", not_listed("rm")},
      {"find . -name x", std::nullopt},
      {"find . -delete", blocked("`find -delete`")},
      {"find . -execdir ls", blocked("`find -execdir`")},
      {"find . -ok ls", blocked("`find -ok`")},
      {"awk -f prog.awk data", awk},
      {"awk -F: '$1 == \"system\"' data", awk},
      {"awk '$1 == 2' data", std::nullopt},
      {"sed -n p f", std::nullopt},
      {"sed -e s/a/b/g -E f", std::nullopt},
      {"sed y/abc/xyz/ f", std::nullopt},
      {"sed -i s/a/b/ f", sed},
      {"sed -ni p f", sed},
      {"sed --in-place=.bak s/a/b/ f", sed},
      {"sed -f script f", sed},
      {"sed s/a/b/w out f", sed},
      {"sed 's/a/b/e' f", sed},
      {"sed '1e date' f", sed},
      {"sed 'w out' f", sed},
      {"tee", std::nullopt},
      {"tee -a", std::nullopt},
      {"tee out.txt", blocked("`tee` to a file")},
      {"grep -r system .", std::nullopt},
  };
  for (const auto& [command, refusal] : forms)
    EXPECT_EQ(validate_command_allowlist(command, policy), refusal) << command;

  // Without a shell the same forms reach the arguments as they stand.
  EXPECT_EQ(validate_argv_allowlist({"awk", "BEGIN { system(\"rm x\") }"}, policy), awk);
  EXPECT_EQ(validate_argv_allowlist({"awk", "{ print | \"sh\" }"}, policy), awk);
  EXPECT_EQ(validate_argv_allowlist({"sed", "s/a/b/;w /etc/x"}, policy), sed);
  EXPECT_EQ(validate_argv_allowlist({"sed", "-n", "/x/{p;q}"}, policy), std::nullopt);
  EXPECT_EQ(validate_argv_allowlist({"python3", "x.py"}, policy), not_listed("python3"));
  policy.mode = types::ExecSecurityMode::Deny;
  EXPECT_EQ(validate_argv_allowlist({"ls"}, policy), "process_start is disabled (exec_policy.mode = deny)");
}

TEST(SubprocessSandbox, ChildEnvironmentIsClearedAndNormalised) {
  test::EnvGuard secret("KESTOVAN_TEST_SECRET", "s3cret");
  test::EnvGuard home("HOME", "");
  test::EnvGuard lc("LC_ALL", std::nullopt);
  test::EnvGuard extra("MY_EXTRA", "yes");
  auto path_of = [](const std::vector<std::string>& env) {
    for (const auto& e : env)
      if (e.starts_with("PATH=")) return e.substr(5);
    return std::string("<none>");
  };
  const std::vector<std::pair<std::optional<std::string>, std::string>> paths = {
      {"/usr/bin:/bin", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin"},
      {"", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {std::nullopt, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
  };
  for (const auto& [parent, child] : paths) {
    test::EnvGuard path("PATH", parent);
    EXPECT_EQ(path_of(sandbox_environment({})), child) << parent.value_or("unset");
  }
  test::EnvGuard path("PATH", "/usr/bin:/bin");
  auto env = sandbox_environment({"MY_EXTRA", "NOT_SET_ANYWHERE"});
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME="), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "MY_EXTRA=yes"), env.end());
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("KESTOVAN_TEST_SECRET=")) << e;
    EXPECT_FALSE(e.starts_with("LC_ALL=")) << e;
  }
  EXPECT_EQ(path_of(sandbox_environment({"PATH"})), "/usr/bin:/bin");

  // A given value (a hand's setting) wins over this process's own, only for a listed name;
  // one holding a NUL is left out rather than cut.
  const ChildEnvValues given = {{"MY_EXTRA", "from-hand"}, {"UNLISTED", "x"}, {"NUL_VALUE", std::string("a\0b", 3)}};
  auto handed = sandbox_environment({"MY_EXTRA", "NUL_VALUE"}, given);
  EXPECT_NE(std::find(handed.begin(), handed.end(), "MY_EXTRA=from-hand"), handed.end());
  for (const auto& e : handed) {
    EXPECT_FALSE(e.starts_with("UNLISTED=")) << e;
    EXPECT_FALSE(e.starts_with("NUL_VALUE=")) << e;
  }
  EXPECT_STREQ(std::getenv("MY_EXTRA"), "yes");
}

// A fixture tree outside the system prefixes (temp folders are under /tmp, which the guard admits):
// <root>/ws (workspace), <root>/lib, <root>/home/.kestovan (data home), <root>/outside.
class ShellArgvGuardTest : public ::testing::Test {
 protected:
  ShellArgvGuardTest()
      : root(make_root()),
        ws(root / "ws"),
        data_home(root / "home" / ".kestovan"),
        outside(root / "outside"),
        home_guard("HOME", (root / "home").string()),
        data_guard("KESTOVAN_HOME", data_home.string()),
        legacy_guard("DUSKWELL_HOME", std::nullopt) {
    if (root.empty()) return;
    for (const auto& d : {ws / "sub", root / "lib", data_home / "data", data_home / "notes", outside})
      fs::create_directories(d);
    std::ofstream(data_home / "secrets.env") << "KEY=1\n";
    std::ofstream(data_home / "config.toml") << "include = [\"more.toml\"]\n";
    fs::create_directory_symlink(outside, ws / "link_out");
    fs::create_symlink(outside / "missing-target", ws / "dangling");
  }
  ~ShellArgvGuardTest() override {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // The fixture must lie outside the folders the guard lets through as system ones (/tmp,
  // /var, ...), or "outside" would pass: the build folder, else the source folder, else none.
  static fs::path make_root() {
    for (const fs::path& base : {fs::current_path(), fs::path(KESTOVAN_TEST_DATA_DIR)}) {
      std::error_code ec;
      fs::path canonical = fs::canonical(base, ec);
      if (ec || system_prefix_ok(canonical.string() + "/")) continue;
      std::string tmpl = (canonical / "shell-guard-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
      return fs::canonical(tmpl);
    }
    return {};
  }
  void SetUp() override {
    if (root.empty()) GTEST_SKIP() << "build and source folders both lie under a system prefix";
  }

  std::optional<std::string> check(std::string command,
                                   types::ShellPathGuardMode mode = types::ShellPathGuardMode::Enforce,
                                   bool argv_form = true, std::vector<std::string> extra = {}) {
    ShellExecPreflight in;
    in.command = command;
    in.argv_form = argv_form;
    in.workspace_root = ws;
    in.library_dir = root / "lib";
    in.extra_prefixes = std::move(extra);
    in.path_guard = mode;
    in.pid_guard = types::ShellPidGuardMode::Off;
    in.agent_id = "agent-a";
    in.kernel = &kernel;
    return preflight_shell_exec(in);
  }

  std::string outside_text(const std::string& path, std::string_view context = "argv_token", int extra = 0) {
    return "shell_path_guard[PATH_OUTSIDE_ALLOWLIST] path=\"" + path + "\" context=" + std::string(context) +
           " extra_prefix_rules=" + std::to_string(extra) +
           " | hint: use workspace-relative paths, `plix-library/...` in file tools, or add a root to "
           "[exec_policy].extra_allowed_path_prefixes in config.toml or the agent manifest.";
  }

  fs::path root, ws, data_home, outside;
  test::EnvGuard home_guard, data_guard, legacy_guard;
  test_util::RecordingKernel kernel;
};

TEST_F(ShellArgvGuardTest, PathGuardCases) {
  const std::string o = outside.string();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"cat " + ws.string() + "/notes.txt", std::nullopt},
      {"cat " + ws.string() + "/new/out.txt", std::nullopt},
      {"cat " + (root / "lib").string() + "/x.plix", std::nullopt},
      {"cat " + data_home.string() + "/notes/readme.md", std::nullopt},
      {"cat sub/../notes.txt", std::nullopt},
      {"grep --file=/etc/x -I/usr/include y", std::nullopt},
      {"grep /foo.*bar/ /a[0-9]/ " + o + "/foo.d/", std::nullopt},
      {"cat " + o + "/x.txt", outside_text(o + "/x.txt")},
      {"ls /", outside_text("/")},
      {"cat " + ws.string() + "x/file", outside_text(ws.string() + "x/file")},
      {"cat " + o + "/foo.d", outside_text(o + "/foo.d")},
      {"cat '\"" + o + "/q\"'", outside_text(o + "/q")},
      {"grep --output=" + o + "/out y", outside_text(o + "/out")},
      {"cat " + ws.string() + "/link_out/secret", outside_text(ws.string() + "/link_out/secret")},
      {"cp x " + ws.string() + "/dangling", outside_text(ws.string() + "/dangling")},
      // Relative words that climb out, and the home folder a shell would put for "~/".
      {"cat ../outside/secret", outside_text(ws.string() + "/../outside/secret")},
      {"cat ~/x", outside_text((root / "home").string() + "/x")},
      {"cat ~/.kestovan/notes/readme.md", std::nullopt},
  };
  for (const auto& [command, refusal] : cases) EXPECT_EQ(check(command), refusal) << command;

  // The data home's secrets and stores are refused although the data home is an allowed root.
  for (const auto& protected_path : {data_home / "secrets.env", data_home / "config.toml", data_home / "more.toml",
                                     data_home / ".env", data_home / "data" / "duskwell.db-shm"}) {
    auto r = check("cat " + protected_path.string());
    ASSERT_TRUE(r) << protected_path;
    EXPECT_TRUE(r->starts_with("shell_path_guard[PROTECTED_DATA_HOME_ENTRY] path=\"" + protected_path.string())) << *r;
  }
  // An extra prefix admits its tree, and is counted in the messages.
  EXPECT_EQ(check("cat " + o + "/x", types::ShellPathGuardMode::Enforce, true, {"  " + o + "  ", " "}), std::nullopt);
  EXPECT_EQ(check("cat /srv/x", types::ShellPathGuardMode::Enforce, true, {o}),
            outside_text("/srv/x", "argv_token", 1));
}

TEST_F(ShellArgvGuardTest, ModesCountersAndEvents) {
  const auto before = shell_guard_metrics_snapshot();
  const std::string bad = "cat " + outside.string() + "/x";
  EXPECT_TRUE(check(bad));
  EXPECT_EQ(check(bad, types::ShellPathGuardMode::Warn), std::nullopt);
  EXPECT_EQ(check(bad, types::ShellPathGuardMode::Off), std::nullopt);
  // The split still has to succeed in the argument-vector form.
  EXPECT_EQ(check("echo 'unbalanced", types::ShellPathGuardMode::Off),
            "Command contains unmatched quotes or invalid shell syntax");
  EXPECT_EQ(check("  ", types::ShellPathGuardMode::Off), "Empty command after parsing");
  // Shell form that cannot be split: only --opt= and -I paths of the raw text are examined.
  EXPECT_EQ(check("echo 'x -I" + outside.string() + "/inc", types::ShellPathGuardMode::Enforce, false),
            outside_text(outside.string() + "/inc", "raw_shell"));
  EXPECT_EQ(check("echo 'x " + outside.string() + "/inc", types::ShellPathGuardMode::Enforce, false), std::nullopt);

  const auto after = shell_guard_metrics_snapshot();
  EXPECT_EQ(after["shell_path_guard_enforce_denies_total"].get<std::uint64_t>() -
                before["shell_path_guard_enforce_denies_total"].get<std::uint64_t>(),
            2u);
  EXPECT_EQ(after["shell_path_guard_warn_events_total"].get<std::uint64_t>() -
                before["shell_path_guard_warn_events_total"].get<std::uint64_t>(),
            1u);
  const auto events = kernel.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "path_enforce");
  EXPECT_EQ(events[0].outcome, "denied");
  EXPECT_EQ(events[0].agent_id, "agent-a");
  EXPECT_EQ(events[0].detail, outside_text(outside.string() + "/x") + " argv_token_context");
  EXPECT_EQ(events[1].kind, "path_warn");
  EXPECT_EQ(events[1].outcome, "warn_only");
  EXPECT_EQ(events[2].detail, outside_text(outside.string() + "/inc", "raw_shell") + " raw_shell_fallback");

  const std::string text = render_prometheus_counters();
  EXPECT_TRUE(
      text.starts_with("# HELP duskwell_shell_path_guard_enforce_denies_total shell_exec path guard "
                       "enforce-mode denials.\n# TYPE duskwell_shell_path_guard_enforce_denies_total counter\n"
                       "duskwell_shell_path_guard_enforce_denies_total " +
                       std::to_string(after["shell_path_guard_enforce_denies_total"].get<std::uint64_t>()) + "\n"));
  EXPECT_TRUE(text.ends_with("duskwell_shell_pid_guard_enforce_denies_total " +
                             std::to_string(after["shell_pid_guard_enforce_denies_total"].get<std::uint64_t>()) +
                             "\n\n"));
}

TEST(ShellPidGuard, KillTargetsParsing) {
  const std::vector<std::pair<Words, std::vector<std::uint32_t>>> cases = {
      {{"kill", "-9", "1234", "5678"}, {1234, 5678}},
      {{"kill", "-s", "TERM", "42"}, {42}},
      {{"kill", "--signal", "KILL", "43", "--signal=TERM", "44"}, {43, 44}},
      {{"kill", "-l"}, {}},
      {{"kill", "7", "--version"}, {}},
      {{"kill", "--", "-5", "7", " 8 "}, {7, 8}},
      {{"kill", "-p", "9", "+12"}, {9, 12}},
      {{"kill", "0", "x", "4294967296", "-KILL"}, {}},
      {{"kill"}, {}},
  };
  for (const auto& [words, pids] : cases) EXPECT_EQ(parse_kill_pids_from_kill_argv(words), pids) << words.size();
  EXPECT_EQ(argv0_basename("/bin/KILL"), "kill");
  EXPECT_EQ(argv0_basename(".."), "..");
  EXPECT_TRUE(system_prefix_ok("/usr/include"));
  EXPECT_FALSE(system_prefix_ok("/usr"));
}

TEST(ShellPidGuard, OnlyTheAgentsOwnManagedChildrenMayBeSignalled) {
  test_util::IoThread io;
  test_util::RecordingKernel kernel;
  auto manager = ProcessManager::with_pid_registry(5, kernel.registry);
  ProcessToolContext ctx{manager, std::string("agent-a"), std::nullopt, {}};
  auto started =
      io.run(tool_process_start(nlohmann::json{{"command", "sh"}, {"args", {"-c", "echo $$; exec sleep 30"}}}, ctx));
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started)["process_id"];
  std::string pid;
  for (int i = 0; i < 200 && pid.empty(); ++i) {  // polled as an agent polls the tool
    auto polled = nlohmann::json::parse(*io.run(tool_process_poll(nlohmann::json{{"process_id", id}}, ctx)));
    if (!polled["stdout"].empty()) pid = polled["stdout"][0];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());

  auto check = [&](std::string command, bool argv_form, std::optional<std::string> agent, const ProcessManager* pm,
                   types::ShellPidGuardMode mode = types::ShellPidGuardMode::Enforce) {
    ShellExecPreflight in;
    in.command = command;
    in.argv_form = argv_form;
    in.path_guard = types::ShellPathGuardMode::Off;
    in.pid_guard = mode;
    in.agent_id = std::move(agent);
    in.process_manager = pm;
    in.kernel = &kernel;
    return preflight_shell_exec(in);
  };
  const std::string not_owned = "shell_pid_guard: PID 77 is not a `process_start` child owned by this agent.";
  const std::string pkill_argv =
      "shell_pid_guard: `pkill` / `killall` are blocked in shell_exec — they can terminate unrelated host "
      "processes. Use `process_kill` with a `process_id` from `process_start` / `process_list`.";
  const std::string pkill_shell =
      "shell_pid_guard: `pkill` / `killall` are blocked in unrestricted shell_exec. Use `process_kill` with a "
      "`process_id` from `process_start` / `process_list`.";
  const std::string no_agent = "shell_pid_guard: cannot verify `kill` targets without an agent context.";
  const std::string no_manager = "shell_pid_guard: process manager unavailable; cannot verify `kill` targets.";
  const ProcessManager* pm = manager.get();
  const std::optional<std::string> a = "agent-a", b = "agent-b";
  const auto before = shell_guard_metrics_snapshot()["shell_pid_guard_enforce_denies_total"].get<std::uint64_t>();
  struct Case {
    std::string command;
    bool argv_form;
    std::optional<std::string> agent;
    const ProcessManager* pm;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"kill -9 " + pid, true, a, pm, std::nullopt},
      {"kill -9 " + pid, true, b, pm,
       "shell_pid_guard: PID " + pid +
           " is not a `process_start` child owned by this agent. Use `process_kill` with the `process_id` from "
           "`process_list`."},
      {"kill -9 " + pid, true, std::nullopt, pm, no_agent},
      {"kill -9 " + pid, true, a, nullptr, no_manager},
      {"kill -l", true, b, pm, std::nullopt},
      {"pkill node", true, a, pm, pkill_argv},
      {"/usr/bin/killall x", true, a, pm, pkill_argv},
      {"echo ok && pkill -f x", false, a, pm, pkill_shell},
      {"sleep 1; kill " + pid, false, a, pm, std::nullopt},
      {"sleep 1; kill 77", false, a, pm, not_owned + " Use `process_kill` with the `process_id` from `process_list`."},
      {"kill -TERM " + pid, false, a, pm, std::nullopt},
      {"sleep 1; kill 77", false, std::nullopt, pm, no_agent},
      {"taskkill /PID 1234 /F", false, std::nullopt, pm,
       "shell_pid_guard: cannot verify `taskkill` without an agent context."},
      {"taskkill /PID 1234 /F", false, a, nullptr,
       "shell_pid_guard: process manager unavailable; cannot verify `taskkill`."},
      {"taskkill /pid 77 /F", false, a, pm, not_owned},
      {"mytaskkill /pid 77", false, a, pm, std::nullopt},
  };
  int refusals = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.command, c.argv_form, c.agent, c.pm), c.refusal) << c.command;
    refusals += c.refusal ? 1 : 0;
  }
  EXPECT_EQ(check("pkill x", true, a, pm, types::ShellPidGuardMode::Off), std::nullopt);
  EXPECT_EQ(shell_guard_metrics_snapshot()["shell_pid_guard_enforce_denies_total"].get<std::uint64_t>() - before,
            static_cast<std::uint64_t>(refusals));
  const auto events = kernel.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "pid_enforce");
  EXPECT_EQ(events.back().detail, not_owned);

  // Once the process is gone its pid is no longer the agent's.
  ASSERT_TRUE(io.run(tool_process_kill(nlohmann::json{{"process_id", id}}, ctx)));
  EXPECT_TRUE(check("kill " + pid, true, a, pm));
}

}  // namespace
}  // namespace kestovan::runtime::tools
