#pragma once
// What identifies one state of a file on disk, for texts kept between turns while their file
// is unchanged: a write changes its times or size, a rename or a new link its change time, a
// replacement its inode.

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace kestovan::runtime::tools {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Whether a text read from a file of this stamp may be kept against the stamp. The clock that
// stamps changes is coarse (a tick of a few milliseconds), and every change after the read
// (a write, a rename, a change of times) sets the change time to the tick it happens in; a
// program can set the modification time back, never the change time. So a later state can
// share this stamp only while its change time is still the current tick, and a change time
// older than a few ticks is safe. A stamp with whole seconds only comes from a file system that
// keeps no finer times, where the wait is seconds.
inline bool stamp_settled(const FileStamp& stamp) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  const bool fine = stamp.mtime.tv_nsec != 0 || stamp.ctime.tv_nsec != 0;
  const std::int64_t wait = fine ? 100'000'000 : 2'000'000'000;
  return ns(stamp.ctime) + wait <= ns(now);
}

}  // namespace kestovan::runtime::tools
