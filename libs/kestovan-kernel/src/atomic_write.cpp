#include "atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kestovan/base/file.hpp"
#include "kestovan/kernel/config.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace detail {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The replacement keeps the mode of the file it replaces (a config.toml holding a key the
// user made private stays private), less the umask.
std::expected<void, std::error_code> write_and_sync(const fs::path& file, const fs::path& target,
                                                    std::string_view text) {
  auto opened = base::open_replacement(file, target, 0666);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = errno_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto ec = errno_code();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (::close(fd) != 0) return std::unexpected(errno_code());
  return {};
}

}  // namespace

fs::path atomic_write_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("toml.tmp");
  return tmp;
}

std::expected<void, std::error_code> atomic_write_with(const fs::path& path, std::string_view text,
                                                       RenameFn rename_fn) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  const fs::path tmp = atomic_write_temp_path(path);
  if (auto w = write_and_sync(tmp, path, text); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  // The rename replaces the target in one step. When it fails the old file stays exactly
  // as it was: it is never deleted to make room, so no failure can lose the configuration.
  if (rename_fn(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = errno_code();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace detail

std::expected<void, std::error_code> atomic_write(const fs::path& path, std::string_view text) {
  return detail::atomic_write_with(path, text, &std::rename);
}

}  // namespace kestovan::kernel
