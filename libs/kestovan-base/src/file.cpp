#include "kestovan/base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace kestovan::base {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

void fsync_dir(int dir_fd) {
  // Opened for reading: the folder's descriptor may be a path-only one that fsync refuses.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::uint64_t random_suffix() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    static std::atomic<std::uint64_t> counter{0};
    v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return v;
}

// Creates "<target>.<random>.tmp" exclusively with `mode`: a name of its own for every write,
// so writers of one file side by side (threads or processes) never write into, rename or
// remove one another's copy. A link standing at the name is not followed.
std::expected<std::pair<int, std::filesystem::path>, std::error_code> open_own_sibling(
    const std::filesystem::path& target, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path tmp = target;
    tmp += fmt::format(".{:016x}.tmp", random_suffix());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::error_code(EEXIST, std::generic_category()));
}

// The mode a replacement of `target` is created with: an existing regular file's own bits,
// else `new_file_mode`; open narrows either by the umask.
mode_t replacement_mode(const std::filesystem::path& target, mode_t new_file_mode) {
  struct stat existing{};
  if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) return existing.st_mode & 0777;
  return new_file_mode & 0777;
}

}  // namespace

std::filesystem::path tmp_sibling(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += ".tmp";
  return p;
}

void sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::expected<int, std::error_code> open_replacement(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& target, mode_t new_file_mode) {
  // Passed to open, the mode is narrowed by the umask there; a file that is already stricter
  // than a new one would be keeps its own bits.
  const mode_t mode = replacement_mode(target, new_file_mode);
  // A stale temporary file would keep its own mode through O_TRUNC: it goes first. Something
  // that cannot be removed (a folder) ends in EEXIST.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::error_code(EEXIST, std::generic_category()));
}

namespace {
std::expected<void, std::error_code> write_replacement(const std::filesystem::path& target, std::string_view data,
                                                       bool owner_only) {
  auto opened = open_own_sibling(target, replacement_mode(target, owner_only ? 0600 : 0644));
  if (!opened) return std::unexpected(opened.error());
  const auto& [fd, tmp] = *opened;
  // Before the first byte, so the data is never readable by others, whatever mode stood there.
  std::expected<void, std::error_code> written;
  if (owner_only && ::fchmod(fd, 0600) != 0) written = std::unexpected(last_error());
  if (written) written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = std::unexpected(last_error());
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  // Make the rename itself durable.
  sync_directory(target.parent_path());
  return {};
}
}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  return write_replacement(target, data, false);
}

std::expected<void, std::error_code> write_private_file_atomic(const std::filesystem::path& target,
                                                               std::string_view data) {
  return write_replacement(target, data, true);
}

std::expected<void, std::error_code> create_file_atomic(const std::filesystem::path& target, std::string_view data) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec)))
    return std::unexpected(std::error_code(EEXIST, std::generic_category()));
  auto opened = open_own_sibling(target, 0644);
  if (!opened) return std::unexpected(opened.error());
  const auto& [fd, tmp] = *opened;
  std::expected<void, std::error_code> done = write_all(fd, data);
  if (done && ::fsync(fd) != 0) done = std::unexpected(last_error());
  ::close(fd);
  // A link never replaces what stands at the name; where the file system has no hard links,
  // a rename that refuses to replace does the same.
  if (done && ::link(tmp.c_str(), target.c_str()) != 0) {
    if ((errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS) &&
        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      sync_directory(target.parent_path());
      return {};
    }
    done = std::unexpected(last_error());
  }
  ::unlink(tmp.c_str());
  if (done) sync_directory(target.parent_path());
  return done;
}

bool is_temporary_sibling(std::string_view file_name, std::string_view target_name) {
  if (target_name.empty() || !file_name.starts_with(target_name) || !file_name.ends_with(".tmp")) return false;
  std::string_view middle = file_name.substr(target_name.size());
  middle.remove_suffix(4);
  if (middle.empty()) return true;
  if (middle.size() != 17 || middle.front() != '.') return false;
  return std::all_of(middle.begin() + 1, middle.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_temporary_siblings(const std::filesystem::path& dir,
                                      std::span<const std::string_view> target_names) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::none_of(target_names.begin(), target_names.end(),
                     [&](std::string_view target) { return is_temporary_sibling(name, target); }))
      continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) sync_directory(dir);
  return removed;
}

std::expected<void, std::error_code> write_file_atomic(int dir_fd, std::string_view name, std::string_view data) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  const std::string target(name);
  struct stat existing{};
  const bool have_existing = ::fstatat(dir_fd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (have_existing && S_ISDIR(existing.st_mode))
    return std::unexpected(std::error_code(EISDIR, std::generic_category()));

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    tmp = fmt::format("{}.{:016x}.tmp", target, random_suffix());
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::error_code(EEXIST, std::generic_category()));

  std::expected<void, std::error_code> done;
  if (have_existing && S_ISREG(existing.st_mode) && ::fchmod(fd, existing.st_mode & 07777) != 0)
    done = std::unexpected(last_error());
  if (done) done = write_all(fd, data);
  if (done && ::fsync(fd) != 0) done = std::unexpected(last_error());
  ::close(fd);
  if (done && ::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0) done = std::unexpected(last_error());
  if (!done) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return done;
  }
  fsync_dir(dir_fd);
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestovan::base
