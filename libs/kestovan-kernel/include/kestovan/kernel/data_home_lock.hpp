#pragma once
// One kernel per data home. The lock is an exclusive flock on "kestovan.lock" in the data
// home, held for the life of the kernel (the daemon takes it before it even reads the
// configuration). The holder writes its pid into the file so that a refused second kernel
// can say who holds it. flock locks belong to the open file, so a second kernel in the same
// process is refused too; the descriptor is not inherited by child processes.

#include <expected>
#include <filesystem>
#include <string>

namespace kestovan::kernel {

inline constexpr const char* kDataHomeLockFileName = "kestovan.lock";

class DataHomeLock {
 public:
  // Creates the data home when missing, then takes the lock without waiting. When another
  // holder has it, nothing is written and the error reads "Data home {home} is already in
  // use by another kernel (pid {pid})".
  static std::expected<DataHomeLock, std::string> acquire(const std::filesystem::path& home);

  DataHomeLock(DataHomeLock&& other) noexcept;
  DataHomeLock& operator=(DataHomeLock&& other) noexcept;
  DataHomeLock(const DataHomeLock&) = delete;
  DataHomeLock& operator=(const DataHomeLock&) = delete;
  ~DataHomeLock();

  // The home as given to acquire.
  const std::filesystem::path& home() const { return home_; }
  // Whether this object still holds the lock (false after a move or release).
  bool held() const { return fd_ >= 0; }
  // Gives the lock up early; the pid stays in the file (a stale pid is harmless).
  void release();

 private:
  DataHomeLock(std::filesystem::path home, int fd) : home_(std::move(home)), fd_(fd) {}

  std::filesystem::path home_;
  int fd_ = -1;
};

}  // namespace kestovan::kernel
