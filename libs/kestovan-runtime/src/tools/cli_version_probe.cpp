#include "kestovan/runtime/tools/cli_version_probe.hpp"

#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools {

std::optional<std::string> probe_stdout(const std::string& program, const std::vector<std::string>& args) {
  base::ChildSpec plan;
  plan.program = program;
  plan.args = args;
  plan.env = base::current_environment();
  plan.stderr_mode = base::ChildStdio::Null;
  base::ChildRunOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  options.out.max_bytes = 1024 * 1024;
  auto r = base::run_child(plan, options);
  if (!r.success()) return std::nullopt;
  std::string text(base::utf8::trim(base::utf8::sanitize(r.out.bytes)));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace kestovan::runtime::tools
