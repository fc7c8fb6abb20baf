#include "kestovan/kernel/workflow_files.hpp"

#include <optional>
#include <vector>

#include "kernel_log.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

bool is_workflow_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

namespace {

struct WorkflowFileRead {
  fs::path path;
  std::expected<std::string, std::string> text;
};

// The listing and the reads, on the blocking pool.
std::vector<WorkflowFileRead> read_workflow_files(const fs::path& dir) {
  std::vector<WorkflowFileRead> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      kernel_log()->warn("Failed to read workflows directory path={} error={}", dir.string(), base::os_error_text(ec));
    return out;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends nothing but itself; the listing is done
    const fs::path path = it->path();
    if (!is_workflow_file_name(path.filename().string())) continue;
    auto bytes = base::read_file(path);
    if (!bytes) {
      out.push_back({path, std::unexpected(base::os_error_text(bytes.error()))});
    } else if (!base::utf8::is_valid(*bytes)) {
      out.push_back({path, std::unexpected(std::string("stream did not contain valid UTF-8"))});
    } else {
      out.push_back({path, std::move(*bytes)});
    }
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::size_t> load_workflows_from_dir(fs::path dir, WorkflowFileSink& sink) {
  auto log = kernel_log();
  auto read = [dir] { return read_workflow_files(dir); };
  auto listed = co_await base::run_blocking(std::move(read));
  if (!listed) co_return 0;
  std::size_t count = 0;
  for (auto& file : *listed) {
    const std::string path = file.path.string();
    if (!file.text) {
      log->warn("Failed to read workflow file path={} error={}", path, file.text.error());
      continue;
    }
    std::string text = std::move(*file.text);
    auto registered = co_await sink.register_workflow_json(std::move(text));
    if (!registered) {
      log->warn("Invalid workflow JSON, skipping path={} error={}", path, registered.error());
      continue;
    }
    log->info("Auto-loaded workflow path={} id={} name={}", path, registered->id, registered->name);
    ++count;
  }
  co_return count;
}

boost::asio::awaitable<void> auto_load_workflow_files(fs::path dir, WorkflowFileSink& sink) {
  const std::string shown = dir.string();
  const std::size_t count = co_await load_workflows_from_dir(std::move(dir), sink);
  if (count > 0) kernel_log()->info("Auto-loaded {} workflow(s) from {}", count, shown);
}

}  // namespace kestovan::kernel
