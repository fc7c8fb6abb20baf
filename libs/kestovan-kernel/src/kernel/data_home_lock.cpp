#include "kestovan/kernel/data_home_lock.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

std::string read_holder_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "unknown";
  const std::string_view text = base::utf8::trim(std::string_view(buf, static_cast<std::size_t>(n)));
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return "unknown";
  return std::string(text);
}

}  // namespace

std::expected<DataHomeLock, std::string> DataHomeLock::acquire(const fs::path& home) {
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create data home {}: {}", home.string(), ec.message()));
  const fs::path lock_path = home / kDataHomeLockFileName;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::unexpected(
        fmt::format("Failed to open data home lock {}: {}", lock_path.string(), std::system_category().message(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::string message = err == EWOULDBLOCK ? fmt::format("Data home {} is already in use by another kernel (pid {})",
                                                           home.string(), read_holder_pid(fd))
                                             : fmt::format("Failed to lock data home {}: {}", home.string(),
                                                           std::system_category().message(err));
    ::close(fd);
    return std::unexpected(std::move(message));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return DataHomeLock(home, fd);
}

DataHomeLock::DataHomeLock(DataHomeLock&& other) noexcept : home_(std::move(other.home_)), fd_(other.fd_) {
  other.fd_ = -1;
}

DataHomeLock& DataHomeLock::operator=(DataHomeLock&& other) noexcept {
  if (this != &other) {
    release();
    home_ = std::move(other.home_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataHomeLock::~DataHomeLock() { release(); }

void DataHomeLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(std::exchange(fd_, -1));
}

}  // namespace kestovan::kernel
