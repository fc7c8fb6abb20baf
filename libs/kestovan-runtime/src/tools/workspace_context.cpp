#include "kestovan/runtime/tools/workspace_context.hpp"

#include <dirent.h>
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/file_stamp.hpp"
#include "kestovan/runtime/tools/stamp_memo.hpp"
#include "kestovan/runtime/tools/workspace_sandbox.hpp"
#include "runtime_log.hpp"
#include "tools/confined_io.hpp"
#include "tools/path_rules.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;

namespace {

// Whether the marker is there (as stat finds it). `by_entries` is cleared when the answer rests
// on more than the folder's own entries: a link (its target may come and go) or an error other
// than a missing entry.
bool project_marker_exists(const fs::path& root, std::string_view name, bool& by_entries) {
  const fs::path path = root / name;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return true;
  } else if (errno == ENOENT) {
    return false;
  }
  by_entries = false;
  return ::stat(path.c_str(), &st) == 0;
}

bool context_file_same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The folder a context file of `root` lies in, resolved; empty when it cannot be resolved (then
// every context file counts as absent). Resolved once per pass over the files, never kept.
fs::path resolved_context_dir(const fs::path& root) {
  const fs::path dir = (root / kWorkspaceContextFiles.front()).parent_path();
  std::error_code ec;
  fs::path out = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) out.clear();
  return out;
}

// Whether `name` is a plain name of an entry in its folder (no "." or "..").
bool plain_entry_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// The file opened beneath its own folder (`dir`, `path`'s folder resolved), so a link that leads
// out of the workspace (or one swapped in since the check) counts as absent. `lst` is `path`'s
// lstat, when it succeeded.
std::optional<detail::OpenedForRead> open_listed_context_file(const fs::path& path, const fs::path& dir,
                                                              const struct stat* lst) {
  // A name that is no link resolves to itself in the resolved folder; only a link needs the
  // whole path resolved. The open below stays beneath `dir` either way.
  const fs::path name = path.filename();
  std::optional<ConfinedPath> confined;
  if (lst && !S_ISLNK(lst->st_mode) && plain_entry_name(name)) {
    confined = ConfinedPath{dir, name};
  } else {
    auto checked =
        confine_within_canonical_root(path, dir, path.parent_path().empty() ? fs::path(".") : path.parent_path());
    if (!checked) return std::nullopt;
    confined = std::move(*checked);
  }
  auto opened = detail::open_for_read(*confined);
  if (!opened || !S_ISREG(opened->st.st_mode)) return std::nullopt;
  return std::move(*opened);
}

std::optional<detail::OpenedForRead> open_context_file(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  // A missing file is absent; no need to resolve its folder again to find that out.
  struct stat lst{};
  const bool listed = ::lstat(path.c_str(), &lst) == 0;
  if (!listed && errno == ENOENT) return std::nullopt;
  return open_listed_context_file(path, dir, listed ? &lst : nullptr);
}

// Every turn reads the same few context files, mostly unchanged: the text read (and checked)
// last is kept by resolved folder and name while the plain file there keeps its stamp, so a
// turn costs one lstat per file. A link is opened afresh each time.
using ContextFileMemo = StampMemo<FileStamp, CachedFile>;

ContextFileMemo& context_file_memo() {
  static ContextFileMemo memo;
  return memo;
}

std::optional<CachedFile> read_opened_context_file(const fs::path& path, detail::OpenedForRead& opened) {
  const auto size = static_cast<std::uint64_t>(opened.st.st_size);
  if (size > kContextFileMaxBytes) {
    log()->debug("Skipping oversized context file path={} size={}", detail::display_path(path), size);
    return std::nullopt;
  }
  auto body = detail::read_up_to(opened.fd.get(), kContextFileMaxBytes);
  if (!body || !base::utf8::is_valid(*body)) return std::nullopt;
  return CachedFile{std::move(*body), opened.st.st_mtim};
}

std::string workspace_display_name(const fs::path& root) {
  std::optional<fs::path> last;
  for (const auto& part : root) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == root.root_path() || *last == "/") return "workspace";
  return base::utf8::sanitize(last->native());
}

}  // namespace

std::string_view project_type_display_name(ProjectType type) {
  switch (type) {
    case ProjectType::Rust:
      return "Rust";
    case ProjectType::Node:
      return "Node.js";
    case ProjectType::Python:
      return "Python";
    case ProjectType::Go:
      return "Go";
    case ProjectType::Java:
      return "Java";
    case ProjectType::DotNet:
      return ".NET";
    case ProjectType::Unknown:
      break;
  }
  return "Unknown";
}

std::optional<CachedFile> read_cached_file(const fs::path& path, const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  struct stat lst{};
  const bool listed = ::lstat(path.c_str(), &lst) == 0;
  if (!listed && errno == ENOENT) return std::nullopt;
  // Only a plain file, no link, is served from memory: it is the entry the open below would
  // find beneath `dir`.
  const fs::path name = path.filename();
  const bool plain = listed && S_ISREG(lst.st_mode) && plain_entry_name(name);
  ContextFileMemo& memo = context_file_memo();
  std::string key;
  if (plain) {
    key.reserve(dir.native().size() + 1 + name.native().size());
    key.append(dir.native()).push_back('\0');
    key.append(name.native());
    if (auto kept = memo.find(key, FileStamp::of(lst))) return kept;
  }
  auto opened = open_listed_context_file(path, dir, listed ? &lst : nullptr);
  std::optional<CachedFile> file = opened ? read_opened_context_file(path, *opened) : std::nullopt;
  if (!plain) return file;
  const FileStamp read_stamp = opened ? FileStamp::of(opened->st) : FileStamp{};
  if (file && read_stamp == FileStamp::of(lst) && stamp_settled(read_stamp))
    memo.keep(key, read_stamp, *file);
  else
    memo.forget(key);
  return file;
}

namespace {

// Whether an entry directly inside `dir` has one of the extensions: one pass over the folder
// for all of them.
bool has_any_extension_in_dir(const fs::path& dir, std::initializer_list<std::string_view> extensions) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") continue;
    const std::string_view ext = name.substr(dot + 1);
    found = std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
  }
  ::closedir(d);
  return found;
}

// The project's kind and git flag depend on the root folder's entries only (while none of the
// markers is a link), and adding, removing or renaming an entry changes the folder's stamp: the
// last answer is kept while the stamp holds, settled as for the files. Bounded; when full it
// starts over.
struct ProjectShape {
  ProjectType project_type = ProjectType::Unknown;
  bool has_git = false;
};

using ProjectShapeMemo = StampMemo<FileStamp, ProjectShape>;

ProjectShapeMemo& project_shape_memo() {
  static ProjectShapeMemo memo;
  return memo;
}

}  // namespace

bool has_extension_in_dir(const fs::path& dir, std::string_view extension) {
  return has_any_extension_in_dir(dir, {extension});
}

WorkspaceContext WorkspaceContext::detect(const fs::path& root) { return detect(root, resolved_context_dir(root)); }

WorkspaceContext WorkspaceContext::detect(const fs::path& root, const fs::path& resolved_root) {
  WorkspaceContext ctx;
  ctx.root = root;
  struct stat folder{};
  const bool listed = ::stat(root.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
  const FileStamp stamp = listed ? FileStamp::of(folder) : FileStamp{};
  ProjectShapeMemo& memo = project_shape_memo();
  if (auto kept = listed ? memo.find(root.native(), stamp) : std::nullopt) {
    ctx.project_type = kept->project_type;
    ctx.has_git = kept->has_git;
  } else {
    bool by_entries = true;
    auto has = [&](std::string_view name) { return project_marker_exists(root, name, by_entries); };
    if (has("Cargo.toml")) {
      ctx.project_type = ProjectType::Rust;
    } else if (has("package.json")) {
      ctx.project_type = ProjectType::Node;
    } else if (has("pyproject.toml") || has("setup.py") || has("requirements.txt")) {
      ctx.project_type = ProjectType::Python;
    } else if (has("go.mod")) {
      ctx.project_type = ProjectType::Go;
    } else if (has("pom.xml") || has("build.gradle")) {
      ctx.project_type = ProjectType::Java;
    } else if (has_any_extension_in_dir(root, {"csproj", "sln"})) {
      ctx.project_type = ProjectType::DotNet;
    }
    ctx.has_git = has(".git");
    // Kept only when the folder did not change during the look.
    struct stat after{};
    if (listed && by_entries && stamp_settled(stamp) && ::stat(root.c_str(), &after) == 0 &&
        FileStamp::of(after) == stamp)
      memo.keep(root.native(), stamp, {ctx.project_type, ctx.has_git});
  }
  for (std::string_view name : kWorkspaceContextFiles) {
    if (auto file = read_cached_file(root / name, resolved_root)) {
      log()->debug("Loaded workspace context file file={}", name);
      ctx.context_files.insert_or_assign(std::string(name), std::move(*file));
    }
  }
  return ctx;
}

const std::string* WorkspaceContext::get_file(std::string_view name) {
  return get_file_in(name, resolved_context_dir(root));
}

const std::string* WorkspaceContext::get_file_in(std::string_view name, const fs::path& dir) {
  const fs::path path = root / name;
  const std::string key(name);
  auto opened = open_context_file(path, dir);
  auto cached = context_files.find(key);
  if (opened && cached != context_files.end() && context_file_same_time(opened->st.st_mtim, cached->second.modified))
    return &cached->second.body;
  std::optional<CachedFile> fresh = opened ? read_opened_context_file(path, *opened) : std::nullopt;
  if (!fresh) {
    context_files.erase(key);
    return nullptr;
  }
  auto [it, inserted] = context_files.insert_or_assign(key, std::move(*fresh));
  return &it->second.body;
}

std::string WorkspaceContext::build_context_section() {
  const fs::path dir = resolved_context_dir(root);
  for (std::string_view name : kWorkspaceContextFiles)
    if (context_files.contains(std::string(name))) (void)get_file_in(name, dir);
  return context_section();
}

std::string WorkspaceContext::context_section() const {
  // Built by appends: each turn's prompt carries this section.
  std::string out = "## Workspace Context\n- Project: ";
  out += workspace_display_name(root);
  out += " (";
  out += project_type_display_name(project_type);
  out += ')';
  if (has_git) out += "\n- Git repository: yes";
  for (std::string_view name : kWorkspaceContextFiles) {
    auto file = context_files.find(std::string(name));
    if (file == context_files.end()) continue;
    const std::string& body = file->second.body;
    out += "\n### ";
    out += name;
    out += '\n';
    if (body.size() <= kContextFilePreviewBytes) {
      out += body;
    } else {
      out += base::utf8::truncate(body, kContextFilePreviewBytes);
      out += "...";
    }
  }
  return out;
}

}  // namespace kestovan::runtime::tools
