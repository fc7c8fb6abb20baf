#pragma once
// Runs one tool call of a skill: the entry script of a python, node or shell skill as a child
// in the skill's folder with a cleared environment, the call as one JSON document on standard
// input, a deadline and a cap on each output stream.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/base/child_process.hpp"
#include "kestovan/skills/manifest.hpp"

namespace kestovan::skills::loader {

struct SkillToolResult {
  nlohmann::json output;
  bool is_error = false;
  friend bool operator==(const SkillToolResult&, const SkillToolResult&) = default;
};

// The deadline and the per-stream cap; tests shorten the deadline.
struct ExecutionLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  std::size_t output_cap = 1024 * 1024;
};

// Arguments are copied before the first suspension, so temporaries may be passed.
boost::asio::awaitable<SkillResult<SkillToolResult>> execute_skill_tool(const SkillManifest& manifest,
                                                                        const std::filesystem::path& skill_dir,
                                                                        const std::string& tool_name,
                                                                        const nlohmann::json& input,
                                                                        ExecutionLimits limits = {});

boost::asio::awaitable<SkillResult<SkillToolResult>> execute_python(std::filesystem::path script,
                                                                    std::filesystem::path skill_dir,
                                                                    nlohmann::json payload,
                                                                    ExecutionLimits limits = {});
boost::asio::awaitable<SkillResult<SkillToolResult>> execute_node(std::filesystem::path script,
                                                                  std::filesystem::path skill_dir,
                                                                  nlohmann::json payload, ExecutionLimits limits = {});
boost::asio::awaitable<SkillResult<SkillToolResult>> execute_shell(std::filesystem::path script,
                                                                   std::filesystem::path skill_dir,
                                                                   nlohmann::json payload, ExecutionLimits limits = {});

struct CollectedOutput {
  base::ChildExit exit;
  std::string out, err;
};

// Runs the child to its end with `input` written to its standard input, both streams drained
// together, all under the deadline; at the deadline its process group is killed and reaped.
// Streams longer than the cap are logged and cut.
boost::asio::awaitable<SkillResult<CollectedOutput>> collect_output_with_timeout(base::ChildSpec child_cmd,
                                                                                 std::string input,
                                                                                 ExecutionLimits limits = {});

// The interpreter found on PATH, probed with "--version" on every call.
std::optional<std::string> find_python();
std::optional<std::string> find_node();
std::optional<std::string> find_shell();
// The interpreter a runtime runs its script with, when it runs one and it is present.
std::optional<std::string> interpreter_for(SkillRuntime runtime);

// Replaces the child's environment with PATH, HOME, TMPDIR, TMP, TEMP, LANG, LC_ALL and TERM of
// ours (when set and valid UTF-8), then the extra pairs in order.
void sandbox_skill_command(base::ChildSpec& child_cmd, const std::vector<std::pair<std::string, std::string>>& extra);

// The entry script of a skill, or the refusal when it lies outside the skill folder (an
// absolute path, ".." parts, or a link leading out).
SkillResult<std::filesystem::path> entry_script_path(const std::filesystem::path& skill_dir, std::string_view entry);

}  // namespace kestovan::skills::loader
