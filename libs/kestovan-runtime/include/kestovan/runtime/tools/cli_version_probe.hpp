#pragma once
// Asks an installed command-line program a quick question (typically --version) and gives back
// what it printed, holding its caller up for at most 1.5 seconds.

#include <optional>
#include <string>
#include <vector>

namespace kestovan::runtime::tools {

// The program's trimmed standard output when it exits with status 0 within 1.5 s and printed
// something; nothing otherwise. Standard error is discarded, standard input is empty, the
// environment is this process's. A program still running at 1.5 s is killed with its process
// group and reaped, so no call leaves a child behind. Blocks the calling thread.
std::optional<std::string> probe_stdout(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestovan::runtime::tools
