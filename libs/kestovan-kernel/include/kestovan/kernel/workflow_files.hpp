#pragma once
// Workflow files at start: every "*.json" file of the workflows folder (not of its
// subfolders) is handed to the workflow engine, so that workflows kept as files can be run
// without being created through the API again. Unreadable or invalid files are skipped with a
// warning each.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestovan::kernel {

namespace workflow {
class WorkflowEngine;
}

// What loading files needs of the workflow engine.
class WorkflowFileSink {
 public:
  struct Registered {
    std::string id;
    std::string name;
  };
  virtual ~WorkflowFileSink() = default;
  // Reads the text as one workflow and registers it under its id, replacing an earlier one
  // with that id; the error is the reader's text.
  virtual boost::asio::awaitable<std::expected<Registered, std::string>> register_workflow_json(std::string text) = 0;
};

// The engine as the loader's sink: each text read as a workflow definition and registered.
std::shared_ptr<WorkflowFileSink> workflow_file_sink_for(std::shared_ptr<workflow::WorkflowEngine> engine);

// True for a file name whose extension is exactly "json" (".json" has none).
bool is_workflow_file_name(std::string_view name);

// Registers the folder's workflow files in file-name order (so which of two files with one
// id wins does not depend on the file system) and returns how many were registered.
boost::asio::awaitable<std::size_t> load_workflows_from_dir(std::filesystem::path dir, WorkflowFileSink& sink);

// The start-up task: loads the folder and logs the total when it is not zero.
boost::asio::awaitable<void> auto_load_workflow_files(std::filesystem::path dir, WorkflowFileSink& sink);

}  // namespace kestovan::kernel
