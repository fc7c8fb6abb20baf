#include "kestovan/kernel/uv_install.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "kestovan/kernel/supervisor.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

struct InstallRun {
  std::optional<base::ChildRunResult> outcome;  // none: the script was not run
  std::string error;
};

// Checks the digest, writes the script to a temporary file and runs it with sh.
InstallRun run_checked_script(const std::string& script, const std::optional<std::string>& expected) {
  if (!expected || expected->empty())
    return {std::nullopt, "no expected installer digest configured (set KESTOVAN_UV_INSTALLER_SHA256)"};
  const std::string actual = base::sha256_hex(script);
  if (!base::ascii_iequals(actual, *expected))
    return {std::nullopt, "installer digest mismatch: expected " + *expected + ", got " + actual};
  std::error_code ec;
  std::string name = (fs::temp_directory_path(ec) / "kestovan-uv-install-XXXXXX").string();
  const int fd = ::mkstemp(name.data());  // a fresh file only this process can name
  if (fd < 0) return {std::nullopt, "could not create a temporary file: " + std::system_category().message(errno)};
  const fs::path file = name;
  std::string_view rest = script;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fs::remove(file, ec);
      return {std::nullopt, "could not write " + file.string()};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  base::ChildSpec plan;
  plan.program = "sh";
  plan.args = {file.string()};
  plan.env = base::current_environment();
  plan.stdout_mode = plan.stderr_mode = base::ChildStdio::Inherit;
  base::ChildRunResult outcome = base::run_child(plan);
  fs::remove(file, ec);
  if (!outcome.started) return {std::nullopt, base::os_error_text(outcome.start_error)};
  return {std::move(outcome), {}};
}

}  // namespace

boost::asio::awaitable<void> run_auto_install_uv_on_boot(Supervisor& supervisor) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto log = kernel_log();
  if (first_uvx_command()) co_return;
  if (!env_switch_on("KESTOVAN_AUTO_INSTALL_UV")) co_return;
  const std::string url = types::process_env("KESTOVAN_UV_INSTALLER_URL").value_or(std::string(kUvInstallerUrl));
  log->info("uv: running the official installer url={}", url);

  auto stop = supervisor.subscribe();
  auto fetched = co_await (base::HttpClient().send(base::HttpRequest::get(url)) ||
                           stop.wait_for([](bool stopping) { return stopping; }));
  if (fetched.index() != 0) co_return;  // shutting down
  base::HttpResult& response = std::get<0>(fetched);
  if (!response || !response->is_success()) {
    log->warn("uv: failed to run install script error={}",
              response ? fmt::format("download returned HTTP {}", response->status) : response.error().message);
    co_return;
  }
  std::optional<std::string> expected = types::process_env("KESTOVAN_UV_INSTALLER_SHA256");
  if (expected) expected = std::string(base::utf8::trim(*expected));
  // A named job, not a temporary inside the co_await: g++ 12 mishandles lambda temporaries
  // with captures in a co_await expression.
  auto job = [script = std::move(response->body), expected] { return run_checked_script(script, expected); };
  auto run = co_await base::run_blocking(std::move(job));
  if (!run) {
    log->warn("uv: install join error error={}", run.error().message);
  } else if (!run->outcome) {
    log->warn("uv: failed to run install script error={}", run->error);
  } else if (run->outcome->success()) {
    log->info("uv: install script completed; ~/.local/bin/uvx may be used if not already on PATH code=0");
  } else if (auto code = run->outcome->exit ? run->outcome->exit->code() : std::nullopt) {
    log->warn("uv: install script failed code={}", *code);
  } else {
    log->warn("uv: install script failed code=none");
  }
}

}  // namespace kestovan::kernel
