#include "kestovan/base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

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

}  // namespace

std::filesystem::path tmp_sibling(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += ".tmp";
  return p;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view data) {
  std::filesystem::path tmp = tmp_sibling(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  auto written = write_all(fd, data);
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
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync_dir(dfd);
    ::close(dfd);
  }
  return {};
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
