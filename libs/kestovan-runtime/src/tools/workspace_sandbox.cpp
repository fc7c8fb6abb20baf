#include "kestovan/runtime/tools/workspace_sandbox.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/tools/stamp_memo.hpp"
#include "tools/path_rules.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraryPrefix = "plix-library";

std::string escape_guidance(std::string_view path) {
  return "Access denied: path '" + std::string(path) +
         "' resolves outside workspace. To read synced PLIX programs, use paths starting with `plix-library/` (e.g. "
         "`plix-library/examples/...`) or an absolute path under that directory.";
}

std::string nul_refusal() { return "Invalid path: contains a NUL byte"; }

bool has_parent_component(const fs::path& p) {
  for (const auto& c : p)
    if (c == "..") return true;
  return false;
}

// The path without empty and "." parts ("a//b/./c/" is "a/b/c").
fs::path cleaned(const fs::path& p) {
  fs::path out = p.root_path();
  for (const auto& c : p.relative_path())
    if (!c.empty() && c != ".") out /= c;
  return out;
}

// cleaned(a) == cleaned(b), part by part, without building either: every turn's listing of the
// workspace asks it, and appending part by part re-splits the path each time.
bool same_cleaned(const fs::path& a, const fs::path& b) {
  auto skip = [](fs::path::iterator it, const fs::path::iterator& end) {
    while (it != end && (it->empty() || it->native() == ".")) ++it;
    return it;
  };
  auto i = skip(a.begin(), a.end());
  auto j = skip(b.begin(), b.end());
  while (i != a.end() && j != b.end()) {
    if (i->native() != j->native()) return false;
    i = skip(++i, a.end());
    j = skip(++j, b.end());
  }
  return i == a.end() && j == b.end();
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::expected<fs::path, std::string> resolve_candidate(const fs::path& candidate) {
  std::error_code ec;
  if (exists_no_follow(candidate)) {
    auto c = fs::canonical(candidate, ec);
    if (ec) return std::unexpected("Failed to resolve path: " + base::os_error_text(ec));
    return c;
  }
  // Walk up to the nearest existing ancestor; the missing names are appended to it as written.
  std::vector<fs::path> missing;
  fs::path current = candidate;
  while (!exists_no_follow(current)) {
    fs::path name = current.filename();
    if (name.empty() || name == "." || name == ".." || current == current.root_path())
      return std::unexpected(std::string("Invalid path: cannot walk up to an existing ancestor"));
    missing.push_back(name);
    current = current.parent_path();
  }
  auto base_dir = fs::canonical(current, ec);
  if (ec) return std::unexpected("Failed to resolve parent directory: " + base::os_error_text(ec));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) base_dir /= *it;
  return base_dir;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code last_error() { return {errno, std::system_category()}; }

// Opens `rel` beneath `dirfd`: openat2 refuses any resolution that leaves the folder; without
// it every part is opened without following links.
int open_beneath(int dirfd, const fs::path& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;  // O_TMPFILE includes O_DIRECTORY
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  std::vector<fs::path> parts(rel.begin(), rel.end());
  int current = ::dup(dirfd);
  for (std::size_t i = 0; current >= 0 && i + 1 < parts.size(); ++i) {
    int next = ::openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(current);
    errno = saved;
    current = next;
  }
  if (current < 0) return -1;
  int out = ::openat(current, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int saved = errno;
  ::close(current);
  errno = saved;
  return out;
}

// The identity of a folder found: a kept resolution holds while the name leads to it.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

// Resolved folders by the name they were asked by.
using CanonicalDirs = StampMemo<FolderId, fs::path>;

CanonicalDirs& canonical_dirs() {
  static CanonicalDirs dirs;
  return dirs;
}

}  // namespace

fs::path canonical_dir(const fs::path& dir, std::error_code& ec, bool fresh) {
  ec.clear();
  CanonicalDirs& dirs = canonical_dirs();
  struct stat named{};
  if (!fresh && ::stat(dir.c_str(), &named) == 0 && S_ISDIR(named.st_mode)) {
    if (auto kept = dirs.find(dir.native(), FolderId{named.st_dev, named.st_ino})) {
      // A folder has one place: the kept path still names it when it leads to the same folder.
      // Asked by its own canonical name, the stat above was that check.
      if (kept->native() == dir.native()) return std::move(*kept);
      struct stat at{};
      if (::stat(kept->c_str(), &at) == 0 && at.st_dev == named.st_dev && at.st_ino == named.st_ino)
        return std::move(*kept);
    }
  }
  fs::path out = fs::canonical(dir, ec);
  struct stat found{};
  if (ec || ::stat(out.c_str(), &found) != 0 || !S_ISDIR(found.st_mode)) {
    dirs.forget(dir.native());
    return out;
  }
  dirs.keep(dir.native(), FolderId{found.st_dev, found.st_ino}, out);
  return out;
}

std::expected<ConfinedPath, std::string> confine_within_root(const fs::path& candidate, const fs::path& root) {
  std::error_code ec;
  auto root_canonical = canonical_dir(root, ec);
  if (ec) return std::unexpected("Failed to resolve sandbox root: " + base::os_error_text(ec));
  // The root itself (a listing of "." or of no path) is the folder just resolved: resolving it
  // a second time would repeat a lookup of every component.
  if (same_cleaned(candidate, root)) return ConfinedPath{root_canonical, fs::path()};
  auto confined = confine_within_canonical_root(candidate, root_canonical, root);
  if (confined) return confined;
  // Refused against a root that may have been kept: judged again against the root as it
  // resolves now, when that differs.
  auto now = canonical_dir(root, ec, true);
  if (ec) return std::unexpected("Failed to resolve sandbox root: " + base::os_error_text(ec));
  if (now == root_canonical) return confined;
  return confine_within_canonical_root(candidate, now, root);
}

std::expected<ConfinedPath, std::string> confine_within_canonical_root(const fs::path& candidate,
                                                                       const fs::path& root_canonical,
                                                                       const fs::path& root) {
  auto resolved = resolve_candidate(cleaned(candidate));
  if (!resolved) return std::unexpected(resolved.error());
  if (!detail::path_within(*resolved, root_canonical))
    return std::unexpected("Access denied: path '" + detail::display_path(candidate) + "' escapes allowed root '" +
                           detail::display_path(root) + "'");
  fs::path rel = resolved->lexically_relative(root_canonical);
  if (rel == ".") rel.clear();
  return ConfinedPath{root_canonical, rel};
}

std::expected<fs::path, std::string> finalize_within_root(const fs::path& candidate, const fs::path& root) {
  auto c = confine_within_root(candidate, root);
  if (!c) return std::unexpected(c.error());
  return c->full();
}

std::expected<ConfinedPath, std::string> confine_sandbox_path(std::string_view path, const fs::path& workspace_root) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_refusal());
  const fs::path text{std::string(path)};
  if (has_parent_component(text))
    return std::unexpected(std::string("Path traversal denied: '..' components are forbidden"));
  fs::path candidate = path.empty() ? workspace_root : text.is_absolute() ? text : workspace_root / text;
  auto r = confine_within_root(candidate, workspace_root);
  if (!r && r.error().contains("escapes allowed root")) return std::unexpected(escape_guidance(path));
  return r;
}

std::expected<fs::path, std::string> resolve_sandbox_path(std::string_view path, const fs::path& workspace_root) {
  auto c = confine_sandbox_path(path, workspace_root);
  if (!c) return std::unexpected(c.error());
  return c->full();
}

std::expected<ConfinedPath, std::string> confine_sandbox_path_read(std::string_view path,
                                                                   const fs::path& workspace_root,
                                                                   const std::optional<fs::path>& library_dir) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_refusal());
  const std::string_view trimmed = base::utf8::trim(path);
  const fs::path text{std::string(trimmed)};

  if (library_dir && (trimmed == kLibraryPrefix || trimmed.starts_with(std::string(kLibraryPrefix) + "/"))) {
    std::string_view rest = trimmed.substr(kLibraryPrefix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const fs::path rest_path{std::string(rest)};
    if (has_parent_component(rest_path))
      return std::unexpected(std::string("Path traversal denied: '..' not allowed in plix-library paths"));
    auto r = confine_within_root(rest.empty() ? *library_dir : *library_dir / rest_path, *library_dir);
    if (!r && r.error().contains("Failed to resolve sandbox root"))
      return std::unexpected("PLIX library directory not available: " + detail::display_path(*library_dir) +
                             ". Sync or bootstrap the library (see Kestovan PLIX docs).");
    return r;
  }

  std::error_code ec;
  if (library_dir && text.is_absolute() && fs::exists(*library_dir, ec)) {
    if (auto r = confine_within_root(text, *library_dir)) return r;
  }
  if (text.is_absolute()) {
    if (auto home = detail::lookup_data_home(); home && fs::exists(*home, ec)) {
      auto r = confine_within_root(text, *home);
      // The data home's secrets, keys, configuration and databases are not readable this way.
      if (r && !detail::is_protected_data_home_entry(r->full(), r->root)) return r;
    }
  }
  return confine_sandbox_path(trimmed, workspace_root);
}

std::expected<fs::path, std::string> resolve_sandbox_path_read(std::string_view path, const fs::path& workspace_root,
                                                               const std::optional<fs::path>& library_dir) {
  auto c = confine_sandbox_path_read(path, workspace_root, library_dir);
  if (!c) return std::unexpected(c.error());
  return c->full();
}

std::expected<base::UniqueFd, std::error_code> open_confined(const ConfinedPath& path, int flags, mode_t mode,
                                                             bool create_parents) {
  // The root itself, for reading: one open of the folder does what opening it as a path and
  // then its "." would (the same errors: missing, not a folder, not readable).
  if (path.relative.empty() && (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_PATH)) == 0 &&
      (flags & O_TMPFILE) != O_TMPFILE) {
    int fd = ::open(path.root.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return base::UniqueFd(fd);
  }
  Fd root{::open(path.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root.fd < 0) return std::unexpected(last_error());
  if (path.relative.empty()) {
    int fd = ::openat(root.fd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(last_error());
    return base::UniqueFd(fd);
  }
  if (create_parents) {
    fs::path prefix;
    std::vector<fs::path> parts(path.relative.begin(), path.relative.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      prefix /= parts[i];
      Fd dir{open_beneath(root.fd, prefix, O_PATH | O_DIRECTORY, 0)};
      if (dir.fd >= 0) continue;
      if (errno != ENOENT) return std::unexpected(last_error());
      Fd parent{prefix.has_parent_path() ? open_beneath(root.fd, prefix.parent_path(), O_PATH | O_DIRECTORY, 0)
                                         : ::dup(root.fd)};
      if (parent.fd < 0) return std::unexpected(last_error());
      if (::mkdirat(parent.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    }
  }
  int fd = open_beneath(root.fd, path.relative, flags, mode);
  if (fd < 0) return std::unexpected(last_error());
  return base::UniqueFd(fd);
}

bool is_confinement_escape(const std::error_code& ec) {
  return ec.category() == std::system_category() && (ec.value() == EXDEV || ec.value() == ELOOP);
}

}  // namespace kestovan::runtime::tools
