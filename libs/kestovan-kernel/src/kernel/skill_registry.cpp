#include "kestovan/kernel/skill_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kestovan/runtime/tools/file_stamp.hpp"
#include "kestovan/skills/registry.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

// An open directory descriptor, closed when it goes.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

// Opens `name` below `at` (or the path itself with AT_FDCWD) as a directory without following
// a link at the last step; a descriptor only when what it opened is a directory of this
// process's user that neither group nor others may write.
std::optional<std::pair<int, DirId>> open_trusted_dir(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return std::pair{fd, DirId{st.st_dev, st.st_ino}};
}

std::optional<DirId> dir_id(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// `path` lies in `dir`, compared by whole components.
bool lies_in(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto [di, pi] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return di == d.end() || (std::next(di) == d.end() && di->empty());
}

// Most workspaces' skill folders stay empty, and every turn looks into its agent's. A folder
// seen empty is remembered with its stamp: an entry made, removed or renamed in it changes its
// times, so while the stamp is the same (and was settled when seen) it is still empty, and one
// stat stands for opening and reading it. Only empty folders are kept: a skill folder inside
// can change without touching the outer folder's stamp.
class EmptySkillFolders {
 public:
  bool holds(const std::string& dir, const runtime::tools::FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    auto it = empty_.find(dir);
    return it != empty_.end() && it->second == stamp;
  }
  void keep(const std::string& dir, const runtime::tools::FileStamp& stamp) {
    if (!runtime::tools::stamp_settled(stamp)) return;
    std::lock_guard lock(mutex_);
    if (empty_.size() >= kCapacity && !empty_.contains(dir)) empty_.clear();
    empty_.insert_or_assign(dir, stamp);
  }
  void forget(const std::string& dir) {
    std::lock_guard lock(mutex_);
    empty_.erase(dir);
  }

 private:
  static constexpr std::size_t kCapacity = 512;
  std::mutex mutex_;
  std::unordered_map<std::string, runtime::tools::FileStamp> empty_;
};

EmptySkillFolders& empty_skill_folders() {
  static EmptySkillFolders folders;
  return folders;
}

// No entry at all but "." and "..": false when the folder cannot be read.
bool folder_empty(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

std::uint64_t SkillRegistry::next_revision() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void SkillRegistry::add(LoadedSkill skill) {
  // Sole owner: the fence orders this change after the last reads of any registry that shared
  // the table and has let it go.
  if (skills_.use_count() > 1)
    skills_ = std::make_shared<SkillMap>(*skills_);
  else
    std::atomic_thread_fence(std::memory_order_acquire);
  skills_->insert_or_assign(skill.name, std::move(skill));
  revision_ = next_revision();
}

const LoadedSkill* SkillRegistry::find_tool_provider(std::string_view tool_name) const {
  for (const auto& [name, skill] : *skills_) {
    if (!skill.enabled) continue;
    for (const auto& tool : skill.tools)
      if (tool.name == tool_name) return &skill;
  }
  return nullptr;
}

void SkillRegistry::take_from(const skills::SkillRegistry& loaded, SkillOrigin origin) {
  for (const auto& [name, installed] : loaded.skills()) {
    LoadedSkill skill;
    skill.name = name;
    skill.description = installed.manifest.skill.description;
    skill.enabled = installed.enabled;
    for (const auto& t : installed.manifest.tools) skill.tools.push_back({t.name, t.description, t.input_schema});
    skill.prompt_context = installed.manifest.prompt_context;
    if (installed.manifest.source) skill.source = static_cast<SkillSource>(installed.manifest.source->kind);
    skill.path = installed.path;
    skill.origin = origin;
    skill.manifest = installed.manifest;
    add(std::move(skill));
  }
}

std::size_t SkillRegistry::load_bundled() {
  skills::SkillRegistry builtin{fs::path()};
  const std::size_t count = builtin.load_bundled();
  take_from(builtin, SkillOrigin::Bundled);
  return count;
}

std::expected<std::size_t, std::string> SkillRegistry::load_workspace_skills(const fs::path& dir, SkillOrigin origin,
                                                                             const struct ::stat* seen) {
  if (frozen_) return std::unexpected(std::string(skills::kFrozenRegistryText));
  // The user's folder is read at boot and reload only; the per-turn folders take the shortcut.
  if (origin != SkillOrigin::User) {
    struct stat st{};
    if (seen) st = *seen;
    if ((seen || ::stat(dir.c_str(), &st) == 0) && S_ISDIR(st.st_mode)) {
      const auto stamp = runtime::tools::FileStamp::of(st);
      EmptySkillFolders& empty = empty_skill_folders();
      if (empty.holds(dir.native(), stamp)) return 0;
      // Read after the stat: an entry made since then changes the stamp the next turn sees.
      if (folder_empty(dir)) {
        empty.keep(dir.native(), stamp);
        return 0;
      }
      empty.forget(dir.native());
    }
  }
  skills::SkillRegistry folder(dir);
  auto loaded = origin == SkillOrigin::User ? folder.load_all() : folder.load_workspace_skills(dir);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  take_from(folder, origin);
  return *loaded;
}

std::vector<fs::path> SkillRegistry::discover_project_local_dirs(const fs::path& root, const fs::path& data_home) {
  // The user's own folders are looked up only once some level has a `.kestovan`: a workspace
  // with none above it costs one failed open per level and no more.
  std::optional<std::array<std::optional<DirId>, 2>> user_own;
  auto own = [&]() -> const std::array<std::optional<DirId>, 2>& {
    if (!user_own) {
      user_own.emplace();
      if (!data_home.empty()) *user_own = {dir_id(data_home), dir_id(data_home / ".kestovan")};
    }
    return *user_own;
  };
  // The default workspaces live in the data home: its own folders, named as given, are passed
  // over without being opened; one reached by another name is told by its identity below.
  const fs::path home_dot = data_home.empty() ? fs::path() : data_home / ".kestovan";
  auto named_own = [&](const fs::path& dot) {
    return !data_home.empty() && (dot.native() == data_home.native() || dot.native() == home_dot.native());
  };
  std::vector<fs::path> found;
  fs::path level = root.has_filename() ? root : root.parent_path();
  for (;;) {
    const fs::path dot = level / ".kestovan";
    if (auto opened = named_own(dot) ? std::nullopt : open_trusted_dir(AT_FDCWD, dot.c_str())) {
      DirFd dot_fd(opened->first);
      if (std::find(own().begin(), own().end(), opened->second) == own().end()) {
        for (const char* kind : {"skills", "droids"})
          if (auto sub = open_trusted_dir(dot_fd.get(), kind)) {
            DirFd sub_fd(sub->first);
            found.push_back(dot / kind);
          }
      }
    }
    // Up to the file-system root; a relative root ends at the working directory ("").
    fs::path parent = level.parent_path();
    if (parent == level) break;
    level = std::move(parent);
  }
  return found;
}

std::expected<std::pair<std::size_t, std::vector<std::string>>, std::string> SkillRegistry::load_project_local_skills(
    const fs::path& root, const fs::path& data_home) {
  std::size_t total = 0;
  std::vector<std::string> names;
  for (const fs::path& dir : discover_project_local_dirs(root, data_home)) {
    auto loaded = load_workspace_skills(dir, SkillOrigin::ProjectLocal);
    if (!loaded) return std::unexpected(loaded.error());
    total += *loaded;
    for (const auto& [name, skill] : *skills_)
      if (!skill.path.empty() && lies_in(skill.path, dir) && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
  }
  return std::pair{total, std::move(names)};
}

}  // namespace kestovan::kernel
