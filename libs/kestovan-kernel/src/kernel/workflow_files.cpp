#include "kestovan/kernel/workflow_files.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "kernel_log.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/posix.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/workflow/engine.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

bool is_workflow_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

namespace {

class EngineWorkflowFileSink : public WorkflowFileSink {
 public:
  explicit EngineWorkflowFileSink(std::shared_ptr<workflow::WorkflowEngine> engine) : engine_(std::move(engine)) {}
  boost::asio::awaitable<std::expected<Registered, std::string>> register_workflow_json(std::string text) override {
    auto read = workflow::read_workflow_json(text);
    if (!read) co_return std::unexpected(std::move(read.error()));
    Registered out{read->id.to_string(), read->name};
    engine_->register_workflow(std::move(*read));
    co_return out;
  }

 private:
  std::shared_ptr<workflow::WorkflowEngine> engine_;
};

struct WorkflowFileRead {
  fs::path path;
  std::expected<std::string, std::string> text;
};

// The listing and the reads, on the blocking pool, in file-name order.
std::vector<WorkflowFileRead> read_workflow_files(const fs::path& dir) {
  std::vector<WorkflowFileRead> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      kernel_log()->warn("Failed to read workflows directory path={} error={}", dir.string(), base::os_error_text(ec));
    return out;
  }
  std::vector<fs::path> paths;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends nothing but itself; the listing is done
    fs::path path = it->path();
    if (is_workflow_file_name(path.filename().string())) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& path : paths) {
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

std::shared_ptr<WorkflowFileSink> workflow_file_sink_for(std::shared_ptr<workflow::WorkflowEngine> engine) {
  return std::make_shared<EngineWorkflowFileSink>(std::move(engine));
}

void DuskwellKernel::set_workflow_file_sink(std::shared_ptr<WorkflowFileSink> sink) {
  std::lock_guard lock(workflow_file_sink_mutex_);
  workflow_file_sink_ = std::move(sink);
}

std::shared_ptr<WorkflowFileSink> DuskwellKernel::workflow_file_sink() const {
  std::lock_guard lock(workflow_file_sink_mutex_);
  return workflow_file_sink_;
}

}  // namespace kestovan::kernel
