#pragma once
// Which interpreter runs a workspace script: from a language hint, the file extension or the
// shebang line, looked up in the workspace first (virtual environments, local package
// binaries, lock files). Resolution only looks at the file system, through a probe, and never
// starts a process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestovan::runtime::tools::script_runner {

// The file-system questions resolution asks; a simulated one serves the tests.
class PathProbe {
 public:
  virtual ~PathProbe() = default;
  // A regular file (links followed); any error is false.
  virtual bool is_file(const std::filesystem::path& path) const = 0;
  // The first line with its newline, read from at most the first 4096 bytes; nothing when
  // unreadable or not UTF-8.
  virtual std::optional<std::string> read_first_line(const std::filesystem::path& path) const = 0;
  // The path with every link resolved, when it exists.
  virtual std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) const = 0;
};

class FsProbe final : public PathProbe {
 public:
  bool is_file(const std::filesystem::path& path) const override;
  std::optional<std::string> read_first_line(const std::filesystem::path& path) const override;
  std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) const override;
};

enum class ScriptLanguage : std::uint8_t { Python, Shell, Bash, Zsh, Node, TypeScript, Bun, Deno };

std::string_view language_name(ScriptLanguage language);

struct ResolvedRunner {
  std::string interpreter;  // a probed path, or a bare name for the search path
  std::vector<std::string> interpreter_args;
  std::filesystem::path script_path;
  std::filesystem::path default_cwd;
  ScriptLanguage language = ScriptLanguage::Python;
  std::string_view decision_source;  // "language_hint", "extension" or "shebang"

  // interpreter_args, the script path, then `extra_args`.
  std::vector<std::string> full_argv(const std::vector<std::string>& extra_args) const;
};

struct RunnerError {
  struct NotFound {
    std::string path, hint;
  };
  struct OutsideWorkspace {
    std::string script, workspace, hint;
  };
  struct UnknownExtension {
    std::string extension, hint;
  };
  struct UnknownLanguage {
    std::string language, hint;
  };
  std::variant<NotFound, OutsideWorkspace, UnknownExtension, UnknownLanguage> kind;

  // The text shown to the model.
  std::string user_message() const;
};

using Resolution = std::variant<ResolvedRunner, RunnerError>;

Resolution resolve_runner(std::string_view script, const std::optional<std::filesystem::path>& workspace_root,
                          const std::optional<std::string>& language_hint,
                          const std::vector<std::filesystem::path>& extra_allowed_prefixes, const PathProbe& probe);

// The runtime that runs TypeScript in this workspace: Bun or Deno by their lock files, else
// TypeScript.
ScriptLanguage detect_ts_runtime(const std::optional<std::filesystem::path>& workspace_root, const PathProbe& probe);
// The first candidate that is a file, else the fallback name.
std::string pick_first_existing(const std::vector<std::string_view>& candidates, const PathProbe& probe,
                                std::string_view fallback);
std::optional<ScriptLanguage> language_from_shebang(const std::filesystem::path& script, const PathProbe& probe);

// The path text with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kestovan::runtime::tools::script_runner
