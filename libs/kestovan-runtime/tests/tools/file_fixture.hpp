#pragma once
// Files for the file, patch and workspace tool tests: writing and reading whole files, and the
// outcome of a tool body run to completion.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kestovan/runtime/tools/tool_outcome.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::tools::testing {

inline void put_file(const std::filesystem::path& p, const std::string& text = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline ToolOutcome run_tool(boost::asio::awaitable<ToolOutcome> body) { return test::run(std::move(body)); }

// The text of an outcome, marked so a test table can hold successes and errors side by side.
inline std::string shown(const ToolOutcome& r) { return r ? "ok: " + *r : "error: " + r.error(); }

}  // namespace kestovan::runtime::tools::testing
