#pragma once
// The workspace section of an agent's system prompt: the kind of project in the workspace,
// whether it is a git repository, and the opening of its instruction files.
//
//   ## Workspace Context
//   - Project: shop (Node.js)
//   - Git repository: yes
//   ### AGENTS.md
//   (the first 200 bytes of the file)
//
// Context files are read only when they resolve inside the workspace (a link out counts as
// absent) and are shown in the fixed order of their names, so the prompt is the same for the
// same files.

#include <time.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools {

enum class ProjectType { Rust, Node, Python, Go, Java, DotNet, Unknown };

// "Rust", "Node.js", "Python", "Go", "Java", ".NET", "Unknown".
std::string_view project_type_display_name(ProjectType type);

// The context files, in reading and display order.
inline constexpr std::array<std::string_view, 5> kWorkspaceContextFiles = {"AGENTS.md", "SOUL.md", "TOOLS.md",
                                                                           "IDENTITY.md", "HEARTBEAT.md"};
// Larger context files are not read; the section shows at most the preview length of each.
inline constexpr std::uint64_t kContextFileMaxBytes = 32768;
inline constexpr std::size_t kContextFilePreviewBytes = 200;

struct CachedFile {
  std::string body;
  timespec modified{};
};

struct WorkspaceContext {
  std::filesystem::path root;
  ProjectType project_type = ProjectType::Unknown;
  bool has_git = false;
  std::map<std::string, CachedFile> context_files;  // by bare file name

  // Looks at the directory once; never fails (what cannot be read counts as absent).
  static WorkspaceContext detect(const std::filesystem::path& root);
  // The same with `root` already resolved (std::filesystem::canonical; empty when it could not
  // be, and then every context file counts as absent).
  static WorkspaceContext detect(const std::filesystem::path& root, const std::filesystem::path& resolved_root);
  // The Markdown section; refreshes or drops context files that changed on disk.
  std::string build_context_section();
  // The same section from the files as last read, without looking at the disk again.
  std::string context_section() const;
  // The file's current text, served from the record while its modification time is unchanged.
  const std::string* get_file(std::string_view name);

 private:
  // get_file with the files' folder already resolved.
  const std::string* get_file_in(std::string_view name, const std::filesystem::path& dir);
};

// One context file under the size cap, only when it resolves inside its own folder.
std::optional<CachedFile> read_cached_file(const std::filesystem::path& path);

// Whether an entry directly inside the directory has the extension (case-sensitive).
bool has_extension_in_dir(const std::filesystem::path& dir, std::string_view extension);

}  // namespace kestovan::runtime::tools
